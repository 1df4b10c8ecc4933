// A barrier for threads that meet several times a frame. A wait that is likely to end soon spins,
// since a sleep and a wake-up cost more than the last milliseconds of a short wait; a wait that is
// likely long (a paced frame's sleep, more threads than cores) sleeps on a futex.
//
// How long a wait is likely to last is what the same thread's last wait at the same place took:
// each place a thread waits at keeps a barrier_hint of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace blobule {

struct barrier {
    int32_t count;                     // threads that meet at each crossing
    bool spin;                         // false when the threads outnumber the cores
    std::atomic<int32_t> arrived;      // of the current crossing
    std::atomic<uint32_t> generation;  // crossings completed; the futex word
    std::atomic<int32_t> sleepers;     // threads blocked on the futex
};

// Per thread and place of waiting: how long the last wait there took.
struct barrier_hint {
    int64_t last_wait_ns;
};

// 0, or EINVAL for a count below 1.
int barrier_init(barrier* b, int32_t count);
// True for exactly one thread of each crossing, the last to arrive. hint may be null.
bool barrier_wait(barrier* b, barrier_hint* hint);
// For a thread that is no party to b: returns once b's crossing number generation (counted from
// 0 at barrier_init) is complete, waiting as a party would. hint may be null.
void barrier_watch(barrier* b, uint32_t generation, barrier_hint* hint);
void barrier_destroy(barrier* b);

// The cores this process may run on.
int32_t cores_available();

}  // namespace blobule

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
    // Threads that meet at each crossing, and whether their waits may spin (not when they
    // outnumber the cores): read by every arrival, changed only between crossings.
    std::atomic<int32_t> count;
    std::atomic<bool> spin;
    std::atomic<int32_t> arrived;      // of the current crossing
    std::atomic<uint32_t> generation;  // crossings completed; the futex word
    std::atomic<int32_t> sleepers;     // threads blocked on the futex
};

// Per thread and place of waiting: how long the last wait there took, and how much of it the
// thread slept rather than spun.
struct barrier_hint {
    int64_t last_wait_ns;
    int64_t slept_ns;
};

// 0, or EINVAL for a count below 1.
int barrier_init(barrier* b, int32_t count);
// The count of the crossings to come, at least 1; the crossings already made still count. Only
// where no thread arrives meanwhile: by the last arrival of a crossing before its release, or
// while no thread is on its way to b.
void barrier_count_set(barrier* b, int32_t count);
// True for exactly one thread of each crossing, the last to arrive. hint may be null.
bool barrier_wait(barrier* b, barrier_hint* hint);
// barrier_wait in two halves, for a last arrival that acts before any thread leaves: true for the
// last to arrive, which then calls barrier_release once done; every other arrival waits with
// barrier_watch on the generation it was given.
bool barrier_arrive(barrier* b, uint32_t* generation);
void barrier_release(barrier* b);
// For a thread that is no party to b: returns once b's crossing number generation (counted from
// 0 at barrier_init) is complete, waiting as a party would. hint may be null.
void barrier_watch(barrier* b, uint32_t generation, barrier_hint* hint);
void barrier_destroy(barrier* b);

// The cores this process may run on.
int32_t cores_available();

// For threads that sleep until a word changes: returns once *word is no longer value, or
// spuriously, so the caller looks again; the writer wakes every sleeper after a change.
void word_wait(std::atomic<uint32_t>* word, uint32_t value);
void word_wake_all(std::atomic<uint32_t>* word);

}  // namespace blobule

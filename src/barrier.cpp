#include "barrier.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

#include "monotonic.h"

namespace blobule {

namespace {

// Past this a wait sleeps: spinning through a paced frame's sleep would keep cores busy for
// nothing, and a wait this long is not hurt by one wake-up.
constexpr int64_t spin_cap_ns = 4'000'000;
// With no history, a spin long enough for threads that arrive nearly together.
constexpr int64_t spin_default_ns = 50'000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

uint32_t* futex_word(std::atomic<uint32_t>* word) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(word);
}

void futex_wait(barrier* b, uint32_t generation) {
    word_wait(&b->generation, generation);
}

void futex_wake_all(barrier* b) {
    word_wake_all(&b->generation);
}

// How long to spin before sleeping: about what this thread's last wait here took, when that was
// short enough to be worth spinning through.
int64_t spin_budget_ns(const barrier* b, const barrier_hint* hint) {
    if (!b->spin.load(std::memory_order_relaxed))
        return 0;
    if (hint == nullptr)
        return spin_default_ns;
    if (hint->last_wait_ns > spin_cap_ns)
        return 0;
    return std::min(spin_cap_ns, 2 * hint->last_wait_ns + spin_default_ns);
}

// Past this, a spinning thread gives its core up at every look: on a loaded machine the thread
// it waits for may be waiting for that core.
constexpr int64_t spin_alone_ns = 20'000;

bool spin_until_released(const barrier* b, uint32_t generation, int64_t start_ns,
                         int64_t budget_ns) {
    if (budget_ns <= 0)
        return false;
    for (uint32_t i = 1;; i++) {
        if (b->generation.load(std::memory_order_acquire) != generation)
            return true;
        cpu_relax();
        if (i % 256 == 0) {
            const int64_t spent_ns = monotonic_ns() - start_ns;
            if (spent_ns > budget_ns)
                return false;
            if (spent_ns > spin_alone_ns)
                sched_yield();
        }
    }
}

void sleep_until_released(barrier* b, uint32_t generation) {
    // Paired with the release in barrier_wait: either the releaser sees this sleeper, or this
    // sleeper sees the new generation before it blocks.
    b->sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (b->generation.load(std::memory_order_seq_cst) == generation)
        futex_wait(b, generation);
    b->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

int barrier_init(barrier* b, int32_t count) {
    if (count < 1)
        return EINVAL;
    barrier_count_set(b, count);
    b->arrived.store(0, std::memory_order_relaxed);
    b->generation.store(0, std::memory_order_relaxed);
    b->sleepers.store(0, std::memory_order_relaxed);
    return 0;
}

void barrier_count_set(barrier* b, int32_t count) {
    assert(count >= 1);
    // Relaxed: the release that follows, or the start of the threads, orders it before any
    // arrival that reads it.
    b->count.store(count, std::memory_order_relaxed);
    b->spin.store(count <= cores_available(), std::memory_order_relaxed);
}

bool barrier_arrive(barrier* b, uint32_t* generation) {
    *generation = b->generation.load(std::memory_order_acquire);
    // Read before arriving: once this thread has arrived, the last to arrive may set the count
    // of the next crossing, which could then match this thread's place.
    const int32_t count = b->count.load(std::memory_order_relaxed);
    // acq_rel: the last to arrive sees everything the others did before they arrived, and
    // passes it on to all of them through generation.
    return b->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == count;
}

void barrier_release(barrier* b) {
    b->arrived.store(0, std::memory_order_relaxed);
    b->generation.fetch_add(1, std::memory_order_seq_cst);
    if (b->sleepers.load(std::memory_order_seq_cst) > 0)
        futex_wake_all(b);
}

bool barrier_wait(barrier* b, barrier_hint* hint) {
    uint32_t generation;
    if (barrier_arrive(b, &generation)) {
        barrier_release(b);
        if (hint != nullptr)
            *hint = barrier_hint{0, 0};
        return true;
    }
    barrier_watch(b, generation, hint);
    return false;
}

void barrier_watch(barrier* b, uint32_t generation, barrier_hint* hint) {
    if (b->generation.load(std::memory_order_acquire) != generation) {
        if (hint != nullptr)
            *hint = barrier_hint{0, 0};
        return;
    }
    const int64_t start_ns = monotonic_ns();
    int64_t slept_ns = 0;
    if (!spin_until_released(b, generation, start_ns, spin_budget_ns(b, hint))) {
        const int64_t asleep_ns = monotonic_ns();
        sleep_until_released(b, generation);
        slept_ns = monotonic_ns() - asleep_ns;
    }
    if (hint != nullptr)
        *hint = barrier_hint{monotonic_ns() - start_ns, slept_ns};
}

int32_t cores_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void barrier_destroy(barrier* b) {
    b->count.store(0, std::memory_order_relaxed);
}

void word_wait(std::atomic<uint32_t>* word, uint32_t value) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void word_wake_all(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace blobule

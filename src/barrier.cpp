#include "barrier.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

uint32_t* futex_word(barrier* b) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(&b->generation);
}

void futex_wait(barrier* b, uint32_t generation) {
    syscall(SYS_futex, futex_word(b), FUTEX_WAIT_PRIVATE, generation, nullptr, nullptr, 0);
}

void futex_wake_all(barrier* b) {
    syscall(SYS_futex, futex_word(b), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// How long to spin before sleeping: about what this thread's last wait here took, when that was
// short enough to be worth spinning through.
int64_t spin_budget_ns(const barrier* b, const barrier_hint* hint) {
    if (!b->spin)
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
    b->count = count;
    b->spin = count <= cores_available();
    b->arrived.store(0, std::memory_order_relaxed);
    b->generation.store(0, std::memory_order_relaxed);
    b->sleepers.store(0, std::memory_order_relaxed);
    return 0;
}

bool barrier_wait(barrier* b, barrier_hint* hint) {
    const uint32_t generation = b->generation.load(std::memory_order_acquire);
    // acq_rel: the last to arrive sees everything the others did before they arrived, and
    // passes it on to all of them through generation.
    if (b->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b->count) {
        b->arrived.store(0, std::memory_order_relaxed);
        b->generation.fetch_add(1, std::memory_order_seq_cst);
        if (b->sleepers.load(std::memory_order_seq_cst) > 0)
            futex_wake_all(b);
        if (hint != nullptr)
            hint->last_wait_ns = 0;
        return true;
    }
    const int64_t start_ns = monotonic_ns();
    if (!spin_until_released(b, generation, start_ns, spin_budget_ns(b, hint)))
        sleep_until_released(b, generation);
    if (hint != nullptr)
        hint->last_wait_ns = monotonic_ns() - start_ns;
    return false;
}

void barrier_watch(barrier* b, uint32_t generation, barrier_hint* hint) {
    if (b->generation.load(std::memory_order_acquire) != generation) {
        if (hint != nullptr)
            hint->last_wait_ns = 0;
        return;
    }
    const int64_t start_ns = monotonic_ns();
    if (!spin_until_released(b, generation, start_ns, spin_budget_ns(b, hint)))
        sleep_until_released(b, generation);
    if (hint != nullptr)
        hint->last_wait_ns = monotonic_ns() - start_ns;
}

int32_t cores_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void barrier_destroy(barrier* b) {
    b->count = 0;
}

}  // namespace blobule

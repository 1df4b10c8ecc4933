#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "barrier.h"

namespace blobule {
namespace {

// Threads cross many times, each crossing checked: nobody leaves before the last arrives, and
// exactly one of them is told it was last. Waits alternate between short ones, which spin, and
// ones long enough to put the others to sleep.
TEST(barrier, every_crossing_holds_every_thread) {
    for (int32_t threads_nb : {1, 2, 5, 16}) {
        barrier b;
        ASSERT_EQ(barrier_init(&b, threads_nb), 0);
        constexpr int32_t crossings_nb = 300;
        std::atomic<int32_t> arrived{0}, serial_nb{0}, early_nb{0};
        std::vector<std::thread> threads;
        for (int32_t t = 0; t < threads_nb; t++)
            threads.emplace_back([&, t] {
                barrier_hint hint{0, 0};
                for (int32_t k = 0; k < crossings_nb; k++) {
                    // The last thread of every tenth crossing is late by 5 ms.
                    if (k % 10 == 9 && t == threads_nb - 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    arrived.fetch_add(1);
                    if (barrier_wait(&b, &hint))
                        serial_nb.fetch_add(1);
                    if (arrived.load() < (k + 1) * threads_nb)
                        early_nb.fetch_add(1);
                    // Nobody may arrive at the next crossing before all have left this one.
                    barrier_wait(&b, k % 2 == 0 ? &hint : nullptr);
                }
            });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(early_nb.load(), 0) << threads_nb << " threads";
        EXPECT_EQ(serial_nb.load(), crossings_nb) << threads_nb << " threads";
        barrier_destroy(&b);
    }
}

TEST(barrier, a_count_below_one_is_refused) {
    barrier b;
    EXPECT_NE(barrier_init(&b, 0), 0);
    EXPECT_NE(barrier_init(&b, -3), 0);
    EXPECT_EQ(barrier_init(&b, 1), 0);
    EXPECT_TRUE(barrier_wait(&b, nullptr));  // alone, always the last
}

// A thread whose last wait was long sleeps at once, one whose last wait was short spins; both
// are released by the last arrival.
TEST(barrier, long_and_short_hints_both_release) {
    barrier b;
    ASSERT_EQ(barrier_init(&b, 2), 0);
    for (int64_t last_wait_ns : {int64_t{0}, int64_t{100'000}, int64_t{50'000'000}}) {
        barrier_hint hint{last_wait_ns, 0};
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            barrier_wait(&b, nullptr);
        });
        EXPECT_FALSE(barrier_wait(&b, &hint));
        EXPECT_GE(hint.last_wait_ns, 10'000'000) << "the wait it measured";
        late.join();
    }
}

// A thread that is no party to the barrier leaves its watch of a crossing once that crossing is
// complete, never before, spinning or sleeping; a crossing already complete does not hold it.
TEST(barrier, a_watcher_leaves_when_its_crossing_completes) {
    for (int64_t last_wait_ns : {int64_t{0}, int64_t{50'000'000}}) {
        barrier b;
        ASSERT_EQ(barrier_init(&b, 2), 0);
        constexpr int32_t crossings_nb = 60;
        std::atomic<int32_t> arrived{0}, early_nb{0};
        std::thread watcher([&] {
            barrier_hint hint{last_wait_ns, 0};
            for (int32_t k = 0; k < crossings_nb; k++) {
                barrier_watch(&b, static_cast<uint32_t>(k), &hint);
                if (arrived.load() < 2 * (k + 1))
                    early_nb.fetch_add(1);
            }
        });
        std::vector<std::thread> parties;
        for (int32_t t = 0; t < 2; t++)
            parties.emplace_back([&, t] {
                barrier_hint hint{0, 0};
                for (int32_t k = 0; k < crossings_nb; k++) {
                    if (k % 8 == 7 && t == 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(3));
                    arrived.fetch_add(1);
                    barrier_wait(&b, &hint);
                }
            });
        for (std::thread& t : parties)
            t.join();
        watcher.join();
        EXPECT_EQ(early_nb.load(), 0) << "last wait " << last_wait_ns << " ns";
        barrier_destroy(&b);
    }
    barrier b;
    ASSERT_EQ(barrier_init(&b, 1), 0);
    barrier_wait(&b, nullptr);
    barrier_hint hint{1'000, 0};
    barrier_watch(&b, 0, &hint);  // complete already: returns at once
    EXPECT_EQ(hint.last_wait_ns, 0);
}

// The count of each crossing set by the last arrival of the one before, before it releases the
// others, as a frame's last thread sets the next frame's: the threads left out of a crossing
// watch it, and take part again only once the crossing before theirs is released. Nobody leaves
// a crossing before its last party arrives, and the crossings go on counting.
TEST(barrier, the_last_arrival_sets_the_next_count) {
    const std::vector<int32_t> counts = {6, 2, 2, 5, 1, 6, 3, 4};
    constexpr int32_t crossings_nb = 400;
    barrier b;
    ASSERT_EQ(barrier_init(&b, counts[0]), 0);
    std::atomic<int32_t> arrived[crossings_nb] = {};
    std::atomic<int32_t> early_nb{0}, last_nb{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            barrier_hint hint{0, 0};
            for (int32_t k = 0; k < crossings_nb; k++) {
                const int32_t count = counts[k % counts.size()];
                if (t >= count) {
                    barrier_watch(&b, static_cast<uint32_t>(k), &hint);
                    continue;
                }
                arrived[k].fetch_add(1);
                uint32_t generation;
                if (barrier_arrive(&b, &generation)) {
                    last_nb.fetch_add(1);
                    barrier_count_set(&b, counts[(k + 1) % counts.size()]);
                    barrier_release(&b);
                } else {
                    barrier_watch(&b, generation, &hint);
                }
                if (arrived[k].load() != count)
                    early_nb.fetch_add(1);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(early_nb.load(), 0);
    EXPECT_EQ(last_nb.load(), crossings_nb);
    EXPECT_EQ(b.generation.load(), static_cast<uint32_t>(crossings_nb));
    barrier_destroy(&b);
}

}  // namespace
}  // namespace blobule

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "cell.h"
#include "fixtures.h"
#include "init.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

// A snapshot of a world held by value, so two worlds can be compared with plain vector equality.
struct world_view {
    std::vector<uint8_t> foods;  // column-major, as the grid is filled
    std::vector<decltype(cell_fields(cell{}))> cells;
    std::vector<uint32_t> seeds;
};

// Board and worker count are read from workers[0], so the array needs at least one worker. Seeds
// are copied out of their pointers as they stand at the call.
world_view view_of(const worker* workers) {
    const board* b = workers[0].board;
    world_view v;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            v.foods.push_back(food_load(b, x, y));
    for (int32_t id = 0; id < b->cells_nb; id++)
        v.cells.push_back(cell_fields(b->cells[id]));
    for (int32_t i = 0; i < workers[0].workers_nb; i++)
        v.seeds.push_back(*workers[i].seed);
    return v;
}

// What workers_init returns, released with the test as main releases it.
struct workers_deleter {
    void operator()(worker* w) const { workers_free(w); }
};
using workers_ptr = std::unique_ptr<worker[], workers_deleter>;

workers_ptr make(int32_t workers_nb, int32_t width, int32_t height, uint32_t* seed,
                 int32_t cells_nb, double initial_food, int32_t freq = 30) {
    return workers_ptr(
        workers_init(workers_nb, width, height, seed, freq, cells_nb, initial_food, 0.5, 0.5, 0.5));
}

// The first worker state as the rule reads: the sum wraps at 2^32, then the largest draw.
uint32_t expected_worker_seed(uint32_t state, int32_t i) {
    // State 4294967295 with i = 1 wraps to 0 and gives 0; with i = 0 nothing wraps, and 4294967295
    // = 2 * 2147483647 + 1 gives 1.
    return static_cast<uint32_t>(state + static_cast<uint32_t>(i)) % 2147483647u;
}

// The state that n draws of rand_r turn into target, found by running the C library's
// generator backwards: each draw is three steps of x * 1103515245 + 12345 (mod 2^32).
// Returns false when the generator at hand is not that one.
bool state_before(uint32_t target, int64_t n, uint32_t* state) {
    const uint32_t a = 1103515245u;
    uint32_t inverse = a;  // Newton's iteration for the inverse of an odd number mod 2^32
    // An odd number is its own inverse mod 8, so the start has 3 correct bits and each round
    // doubles them: 6, 12, 24, 48. Four rounds cover 32 bits, and a fifth leaves the value
    // unchanged.
    for (int i = 0; i < 5; i++)
        inverse *= 2u - a * inverse;
    uint32_t x = target;
    for (int64_t i = 0; i < 3 * n; i++)
        x = (x - 12345u) * inverse;
    *state = x;
    // Running forward again with the real generator is what detects a different rand_r.
    return state_after(x, n) == target;
}

// How many of n threads waiting together on b are told they are the serial one: 1 when the
// barrier counts n threads. A barrier that counts more would hold them for ever, so after a
// while extra waiters are sent until every thread is through, and that is a failure.
int barrier_serial_count(barrier* b, int n) {
    std::atomic<int> done_nb{0}, serial_nb{0};
    // The serial count goes up before the done count, so a thread counted as done has already
    // reported its result.
    const auto wait = [&] {
        if (barrier_wait(b, nullptr))
            serial_nb++;
        done_nb++;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back(wait);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The target is the current size of the vector, so it grows with every extra waiter. For a
    // barrier of 4 and n = 3, one extra thread after five seconds releases all four.
    while (done_nb < static_cast<int>(threads.size())) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "a barrier held " << n << " threads: it counts another number";
            threads.emplace_back(wait);
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The threads hold references to this function's locals, so they must be joined before it
    // returns.
    for (std::thread& t : threads)
        t.join();
    return serial_nb;
}

}  // namespace

TEST(workers_init, shares_cells_out_in_turn) {
    struct test_case {
        int32_t cells_nb;
        int32_t workers_nb;
        std::vector<std::vector<int32_t>> expected;
    };
    const test_case cases[] = {
        {10, 4, {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}},
        {3, 3, {{0}, {1}, {2}}},
        {5, 1, {{0, 1, 2, 3, 4}}},
        {7, 2, {{0, 2, 4, 6}, {1, 3, 5}}},
    };
    for (const test_case& c : cases) {
        const world_ptr w = world_make(16, 9, c.cells_nb, c.workers_nb);
        for (int32_t i = 0; i < c.workers_nb; i++) {
            const worker* wk = &w->workers[i];
            EXPECT_EQ(wk->workers_nb, c.workers_nb);
            const std::vector<int32_t> held(wk->assigned_cells,
                                            wk->assigned_cells + wk->assigned_nb);
            EXPECT_EQ(held, c.expected[i])
                << c.cells_nb << " cells, " << c.workers_nb << " workers, worker " << i;
        }
    }
}

TEST(workers_init, takes_one_draw_per_slot_and_five_per_cell_then_seeds_the_workers) {
    struct test_case {
        int32_t width, height, cells_nb, workers_nb;
        uint32_t seed;
    };
    const test_case cases[] = {
        {16, 9, 1, 1, 0},
        {40, 25, 10, 4, 12345},
        {17, 31, 6, 6, 4294967295u},
    };
    for (const test_case& c : cases) {
        uint32_t seed = c.seed;
        const workers_ptr w = make(c.workers_nb, c.width, c.height, &seed, c.cells_nb, 0.3);
        const uint32_t left = state_after(c.seed, int64_t{c.width} * c.height + 5 * c.cells_nb);
        EXPECT_EQ(seed, left) << "seed " << c.seed;
        for (int32_t i = 0; i < c.workers_nb; i++)
            EXPECT_EQ(*w[i].seed, expected_worker_seed(left, i))
                << "seed " << c.seed << ", worker " << i;
        // Each worker has a state of its own, at the start of a cache line of its own: a state is
        // written at every draw, and two on one line would hand it from thread to thread at each.
        for (int32_t i = 0; i < c.workers_nb; i++) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(w[i].seed) % 64, 0u) << "worker " << i;
            if (i > 0) {
                EXPECT_NE(w[i].seed, w[0].seed);
            }
        }
    }
}

// Checks the function directly, with literal results rather than expected_worker_seed. For
// example, 4294967295 + 2 wraps to 1, which the reduction leaves at 1.
TEST(worker_seed_value, wraps_at_two_to_the_32_then_reduces_by_the_largest_draw) {
    struct test_case {
        uint32_t state;
        int32_t index;
        uint32_t expected;
    };
    const test_case cases[] = {
        {0, 0, 0},           {5, 3, 8},           {2147483646u, 0, 2147483646u},
        {2147483646u, 1, 0}, {2147483646u, 2, 1}, {4294967295u, 0, 1},
        {4294967295u, 1, 0}, {4294967295u, 2, 1},
    };
    for (const test_case& c : cases)
        EXPECT_EQ(worker_seed_value(c.state, c.index), c.expected)
            << "state " << c.state << ", worker " << c.index;
}

// The same edges through the whole set-up, from a seed chosen so that the board leaves them.
TEST(workers_init, worker_seeds_at_the_edges_of_the_state) {
    struct test_case {
        uint32_t left;  // the state board_init leaves
        std::vector<uint32_t> expected;
    };
    const test_case cases[] = {
        {2147483646u, {2147483646u, 0}},
        {4294967295u, {1, 0, 1}},
    };
    const int32_t width = 16, height = 9, cells_nb = 3;
    for (const test_case& c : cases) {
        uint32_t seed;
        if (!state_before(c.left, width * height + 5 * cells_nb, &seed))
            GTEST_SKIP() << "rand_r is not the generator this test can run backwards";
        const auto workers_nb = static_cast<int32_t>(c.expected.size());
        const workers_ptr w = make(workers_nb, width, height, &seed, cells_nb, 0.5);
        ASSERT_EQ(seed, c.left);
        EXPECT_EQ(view_of(w.get()).seeds, c.expected) << "left state " << c.left;
    }
}

TEST(workers_init, fills_the_grid_column_by_column_then_spawns_cells_in_id_order) {
    const int32_t width = 23, height = 11, cells_nb = 5;
    uint32_t seed = 99;
    const workers_ptr w = make(2, width, height, &seed, cells_nb, 0.5);

    uint32_t replay = 99;
    world_view expected;
    for (int32_t x = 0; x < width; x++)
        for (int32_t y = 0; y < height; y++)
            expected.foods.push_back(rand_chance(0.5, &replay) ? 1 : 0);
    for (int32_t id = 0; id < cells_nb; id++) {
        cell c{};
        cell_spawn(&c, id, width, height, &replay);
        expected.cells.push_back(cell_fields(c));
    }
    const world_view got = view_of(w.get());
    EXPECT_EQ(got.foods, expected.foods);
    EXPECT_EQ(got.cells, expected.cells);
    for (int32_t id = 0; id < cells_nb; id++) {
        EXPECT_EQ(w[0].board->cells[id].mass_cap, height);  // the height, never the width
        EXPECT_EQ(w[0].board->cells[id].alive, 1);
    }
    EXPECT_EQ(w[0].board->width, width);
    EXPECT_EQ(w[0].board->height, height);
    EXPECT_EQ(w[0].board->cells_nb, cells_nb);
}

TEST(workers_init, same_arguments_same_world_and_food_does_not_shift_the_cells) {
    const int32_t width = 30, height = 20, cells_nb = 9, workers_nb = 3;
    uint32_t s1 = 777, s2 = 777, s_none = 777, s_full = 777;
    const workers_ptr a = make(workers_nb, width, height, &s1, cells_nb, 0.5);
    const workers_ptr b = make(workers_nb, width, height, &s2, cells_nb, 0.5);
    const workers_ptr none = make(workers_nb, width, height, &s_none, cells_nb, 0.0);
    const workers_ptr full = make(workers_nb, width, height, &s_full, cells_nb, 1.0);
    const world_view va = view_of(a.get()), vb = view_of(b.get());
    const world_view vnone = view_of(none.get()), vfull = view_of(full.get());

    EXPECT_EQ(va.foods, vb.foods);
    EXPECT_EQ(va.cells, vb.cells);
    EXPECT_EQ(va.seeds, vb.seeds);
    EXPECT_EQ(vnone.cells, va.cells);
    EXPECT_EQ(vnone.seeds, va.seeds);
    EXPECT_EQ(vfull.cells, va.cells);
    EXPECT_EQ(vfull.seeds, va.seeds);
    EXPECT_EQ(s_none, s1);
    EXPECT_EQ(vnone.foods, std::vector<uint8_t>(width * height, 0));
    EXPECT_EQ(vfull.foods, std::vector<uint8_t>(width * height, 1));
}

TEST(workers_init, copies_the_run_values_into_every_worker) {
    // 7 and 31 are frequencies for which 1000000.0 / freq differs from the reciprocal first.
    for (int32_t freq : {1, 30, 7, 31, 1000000}) {
        uint32_t seed = 1;
        const workers_ptr w(workers_init(3, 16, 9, &seed, freq, 4, 0.0, 0.25, 7.5, 0.125));
        for (int32_t i = 0; i < 3; i++) {
            EXPECT_EQ(w[i].period_us, (1.0 / freq) * 1000000.0) << "freq " << freq;
            EXPECT_EQ(w[i].prob_change_dir, 0.25);
            EXPECT_EQ(w[i].prob_resurrection, 7.5);
            EXPECT_EQ(w[i].prob_new_food, 0.125);
            EXPECT_EQ(w[i].board, w[0].board);
            EXPECT_EQ(w[i].sync, w[0].sync);
            EXPECT_EQ(w[i].queue, w[0].queue);
        }
    }
}

// The programs build their worlds with world_create: every argument in its place, and the seed of
// the arguments left as given.
TEST(workers_init, world_create_builds_the_same_world) {
    uint32_t seed = 4242;
    const workers_ptr made(workers_init(3, 41, 17, &seed, 25, 11, 0.3, 0.2, 0.7, 0.4));
    const args given{41, 17, 4242, 0.3, 0.2, 0.7, 0.4, 25, 3, 11};
    const world_ptr created(world_create(&given));
    EXPECT_EQ(created->given.seed, 4242u);
    EXPECT_EQ(created->workers_nb, 3);
    const world_view a = view_of(made.get()), b = view_of(created->workers);
    EXPECT_EQ(b.foods, a.foods);
    EXPECT_EQ(b.cells, a.cells);
    EXPECT_EQ(b.seeds, a.seeds);
    for (int32_t i = 0; i < 3; i++) {
        const worker* x = &made[i];
        const worker* y = &created->workers[i];
        EXPECT_EQ(std::tuple(x->period_us, x->prob_change_dir, x->prob_resurrection,
                             x->prob_new_food, x->assigned_nb),
                  std::tuple(y->period_us, y->prob_change_dir, y->prob_resurrection,
                             y->prob_new_food, y->assigned_nb))
            << "worker " << i;
        EXPECT_EQ(y->world, created.get());
    }
}

TEST(workers_init, sync_is_ready) {
    for (int32_t workers_nb : {1, 3}) {
        const world_ptr w = world_make(16, 9, 3, workers_nb);
        struct sync* s = w->sync;
        EXPECT_EQ(s->stop, 0);
        EXPECT_EQ(s->escape_pressed.load(), 0);
        int value = -1;
        ASSERT_EQ(sem_getvalue(&s->sem_escape, &value), 0);
        EXPECT_EQ(value, 0);
        // The barriers count the threads of the plan that the machine's cores allow.
        const thread_plan* plan = &w->plan;
        EXPECT_EQ(barrier_serial_count(&s->workers_barrier, plan->team_nb), 1);
        EXPECT_EQ(barrier_serial_count(&s->display_barrier, thread_plan_threads_nb(plan)), 1);
        // The mutex is usable.
        EXPECT_EQ(pthread_mutex_lock(&s->food_mutex), 0);
        EXPECT_EQ(pthread_mutex_unlock(&s->food_mutex), 0);
    }
}

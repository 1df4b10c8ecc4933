#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "cell.h"
#include "fixtures.h"
#include "queue.h"
#include "run.h"
#include "simulation.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

using event = std::pair<int32_t, int32_t>;  // eater, victim

std::vector<event> queue_drain(queue* q) {
    std::vector<event> events;
    uint64_t word;
    while (dequeue(q, &word) == 0)
        events.emplace_back(static_cast<int32_t>(word & 0xffffffffu),
                            static_cast<int32_t>(word >> 32));
    return events;
}

// Phase 2 searches the index that phase 1 ends by filling; cells placed by hand are filed here.
void cells_index(const world_ptr& w) {
    for (int32_t i = 0; i < w->workers_nb; i++)
        worker_index_cells(&w->workers[i]);
}

cell dead(cell c) {
    c.alive = 0;
    return c;
}

}  // namespace

TEST(phase2, predation_rules) {
    struct test_case {
        const char* name;
        std::vector<cell> cells;  // ids in order
        std::vector<event> expected;
    };
    const uint32_t a = 0x0000ff, b = 0x00ff00, c = 0xff0000;
    const test_case cases[] = {
        {"victim on the edge of the disc",
         {cell_at(100, 100, 30, a), cell_at(136, 100, 6, b)},
         {{0, 1}}},
        {"larger eats whatever its id",
         {cell_at(136, 100, 6, b), cell_at(100, 100, 30, a)},
         {{1, 0}}},
        {"edge to the left", {cell_at(100, 100, 30, a), cell_at(64, 100, 6, b)}, {{0, 1}}},
        {"edge below", {cell_at(100, 100, 30, a), cell_at(100, 136, 6, b)}, {{0, 1}}},
        {"one pixel beyond the edge", {cell_at(100, 100, 30, a), cell_at(137, 100, 6, b)}, {}},
        {"discs overlap but the centre is out",
         {cell_at(100, 100, 30, a), cell_at(130, 120, 6, b)},
         {}},
        {"equal mass", {cell_at(100, 100, 30, a), cell_at(110, 100, 30, b)}, {}},
        {"equal colour", {cell_at(100, 100, 30, a), cell_at(110, 100, 6, a)}, {}},
        {"dead victim", {cell_at(100, 100, 30, a), dead(cell_at(110, 100, 6, b))}, {}},
        {"dead eater", {dead(cell_at(100, 100, 30, a)), cell_at(110, 100, 6, b)}, {}},
        {"eater at its cap", {cell_at(100, 100, 30, a, 30), cell_at(110, 100, 6, b)}, {{0, 1}}},
        {"inside two larger discs",
         {cell_at(100, 100, 30, a), cell_at(140, 100, 30, b), cell_at(120, 100, 6, c)},
         {{0, 2}, {1, 2}}},
        {"eater and victim at once",
         {cell_at(100, 100, 30, a), cell_at(105, 100, 10, b), cell_at(110, 100, 6, c)},
         {{0, 1}, {0, 2}, {1, 2}}},
    };
    for (const test_case& t : cases) {
        const world_ptr w = world_make(400, 300, static_cast<int32_t>(t.cells.size()));
        for (size_t id = 0; id < t.cells.size(); id++)
            world_put(w, static_cast<int32_t>(id), t.cells[id]);
        cells_index(w);
        phase2_alone(w);
        EXPECT_EQ(queue_drain(w->queue), t.expected) << t.name;
    }
}

// The events stand worker after worker, each worker's by eater in assigned_cells order, then
// by ascending victim id.
TEST(phase2, events_ordered_by_worker_then_eater_then_victim) {
    // Worker 0 holds 0, 3, 6; worker 1 holds 1, 4, 7; worker 2 holds 2, 5.
    const world_ptr w = world_make(400, 300, 8, 3);
    const std::vector<int32_t> masses = {30, 20, 6, 30, 6, 20, 6, 6};
    for (int32_t id = 0; id < 8; id++)
        world_put(w, id, cell_at(100 + id, 100, masses[id], 0x100 + static_cast<uint32_t>(id)));
    cells_index(w);
    phase2_alone(w);
    const std::vector<event> expected = {{0, 1}, {0, 2}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {3, 1},
                                         {3, 2}, {3, 4}, {3, 5}, {3, 6}, {3, 7}, {1, 2}, {1, 4},
                                         {1, 6}, {1, 7}, {5, 2}, {5, 4}, {5, 6}, {5, 7}};
    EXPECT_EQ(queue_drain(w->queue), expected);
}

TEST(phase2, changes_no_cell_and_no_draw) {
    const world_ptr w = world_make(400, 300, 2);
    world_put(w, 0, cell_at(100, 100, 30, 0xff));
    world_put(w, 1, cell_at(110, 100, 6, 0xff00));
    const uint32_t seed = *w->workers[0].seed;
    const auto before0 = cell_fields(w->board->cells[0]);
    const auto before1 = cell_fields(w->board->cells[1]);
    cells_index(w);
    phase2_alone(w);
    EXPECT_EQ(cell_fields(w->board->cells[0]), before0);
    EXPECT_EQ(cell_fields(w->board->cells[1]), before1);
    EXPECT_EQ(*w->workers[0].seed, seed);
    EXPECT_EQ(queue_drain(w->queue).size(), 1u);
}

// The meal of a cell is its worker's place times the largest share, plus its place in its
// worker's share: found without a division, for every number of workers and every id.
TEST(eater_table, the_meal_of_every_id) {
    struct test_case {
        int32_t workers_nb, cells_nb;
    };
    const test_case cases[] = {{1, 70},    {2, 9},      {3, 1000}, {7, 7},
                               {8, 20000}, {15, 20000}, {64, 640}, {97, 5000}};
    for (const test_case& t : cases) {
        eater_table* table = eater_table_alloc(t.workers_nb, t.cells_nb);
        ASSERT_NE(table, nullptr);
        for (int32_t id = 0; id < t.cells_nb; id++)
            ASSERT_EQ(eater_meal_of(table, id),
                      int64_t{id % t.workers_nb} * table->share_max + id / t.workers_nb)
                << t.workers_nb << " workers, id " << id;
        EXPECT_EQ(table->chunk_first[t.workers_nb], table->chunks_nb);
        eater_table_free(table);
    }
    // Far ids, where the multiplication has the most to get wrong.
    for (int32_t workers_nb : {3, 7, 10, 64, 1000, 65535, 2147483647}) {
        eater_table t{};
        t.workers_nb = workers_nb;
        t.workers_inverse = ~uint64_t{0} / static_cast<uint32_t>(workers_nb) + 1;
        t.share_max = 1;
        for (int32_t id : {0, 1, workers_nb - 1, 2147483646, 2147483647, 1234567890})
            EXPECT_EQ(eater_meal_of(&t, id), id % workers_nb + id / workers_nb)
                << workers_nb << " workers, id " << id;
    }
}

TEST(worker_phase1, resurrection_trial) {
    struct test_case {
        double prob_resurrection;
        bool back;
    };
    const test_case cases[] = {{2.0, true}, {1e-300, false}};
    for (const test_case& t : cases) {
        const int32_t width = 64, height = 48;
        const world_ptr w = world_make(width, height, 1);
        w->workers[0].prob_resurrection = t.prob_resurrection;
        // Food everywhere: a cell that fed after coming back would clear some and grow.
        foods_fill(w, 1);
        const cell before = *world_put(w, 0, dead(cell_at(30, 20, 9, 0xabcdef, 48)));
        const uint32_t seed = *w->workers[0].seed;

        worker_phase1(&w->workers[0]);

        uint32_t expected_seed = state_after(seed, 1);
        cell expected = before;
        if (t.back)
            cell_spawn(&expected, 0, width, height, &expected_seed);
        EXPECT_EQ(cell_fields(w->board->cells[0]), cell_fields(expected))
            << "prob_resurrection " << t.prob_resurrection;
        EXPECT_EQ(*w->workers[0].seed, expected_seed)
            << "prob_resurrection " << t.prob_resurrection;
        EXPECT_EQ(foods_count(w), int64_t{width} * height);
    }
}

// A worker that finds the roster ended at its start, as a run of no frame leaves it, runs no
// frame and waits on no barrier: with one worker, a wait on display_barrier (two threads) would
// never end.
TEST(worker_main, returns_at_once_when_no_frame_is_to_run) {
    world_ptr w = world_make(64, 48, 2);
    w->workers[0].prob_change_dir = 1.0;
    w->roster.store(0);
    const uint32_t seed = *w->workers[0].seed;
    const auto before = cell_fields(w->board->cells[0]);

    std::promise<void*> result;
    std::future<void*> done = result.get_future();
    std::thread t([&] { result.set_value(worker_main(&w->workers[0])); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        t.detach();
        w.release();  // still in the thread's hands
        FAIL() << "worker_main did not return";
    }
    t.join();
    EXPECT_EQ(done.get(), nullptr);
    EXPECT_EQ(*w->workers[0].seed, seed);
    EXPECT_EQ(cell_fields(w->board->cells[0]), before);
}

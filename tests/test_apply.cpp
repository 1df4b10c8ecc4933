#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell.h"
#include "fixtures.h"
#include "frame.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

struct grown {
    int32_t mass;
    int alive;
};

// At rest: a cell without a heading stays where it is put, so a frame is its phase 2 and apply.
cell resting(int32_t x, int32_t mass, uint32_t color, int32_t mass_cap = 450) {
    cell c = cell_at(x, 100, mass, color, mass_cap);
    c.direction = 8;
    return c;
}

}  // namespace

// One frame of cells placed to eat each other, on one thread: the eaters grow by their victims'
// masses in queue order, worker after worker and by eater within a worker, as the events one
// at a time would leave them.
TEST(apply, a_frame_applies_its_events_in_queue_order) {
    struct test_case {
        const char* name;
        int32_t workers_nb;
        std::vector<cell> cells;  // by id
        std::vector<grown> expected;
        int64_t events_nb;
    };
    const uint32_t a = 0x0000ff, b = 0x00ff00, c = 0xff0000;
    const test_case cases[] = {
        {"no event", 1, {resting(100, 30, a), resting(200, 6, b)}, {{30, 1}, {6, 1}}, 0},
        {"one event", 1, {resting(100, 30, a), resting(110, 6, b)}, {{36, 1}, {6, 0}}, 1},
        {"a victim named twice feeds both eaters",
         1,
         {resting(100, 30, a), resting(140, 20, b), resting(120, 6, c)},
         {{36, 1}, {26, 1}, {6, 0}},
         2},
        // 0 eats 1, then 1 eats 2: 0 gains 1's mass from before.
        {"an eater eaten earlier still grows",
         1,
         {resting(100, 30, a), resting(130, 10, b), resting(140, 6, c)},
         {{40, 1}, {16, 0}, {6, 0}},
         2},
        // 0 eats 2, then 1 eats 0: 1 gains 0's mass after it grew.
        {"P gains Q after Q ate R",
         1,
         {resting(130, 10, b), resting(100, 30, a), resting(140, 6, c)},
         {{16, 0}, {46, 1}, {6, 0}},
         2},
        {"Q's growth is capped before P eats it",
         1,
         {resting(130, 10, b, 12), resting(100, 30, a), resting(140, 6, c)},
         {{12, 0}, {42, 1}, {6, 0}},
         2},
        {"growth stops at the cap",
         1,
         {resting(100, 30, a, 33), resting(110, 6, b)},
         {{33, 1}, {6, 0}},
         1},
        // Cell 1 eats 0, and 2 eats 1. One worker: 1's event first, so 2 gains 1's mass after it
        // grew. Two workers: worker 0 (ids 0 and 2) stands first, so 2 gains it from before.
        {"one worker: the eaters in id order",
         1,
         {resting(140, 6, c), resting(130, 10, b), resting(100, 30, a)},
         {{6, 0}, {16, 0}, {46, 1}},
         2},
        {"two workers: worker 0's events first",
         2,
         {resting(140, 6, c), resting(130, 10, b), resting(100, 30, a)},
         {{6, 0}, {16, 0}, {40, 1}},
         2},
    };
    for (const test_case& t : cases) {
        const world_ptr w =
            world_make(400, 300, static_cast<int32_t>(t.cells.size()), t.workers_nb);
        for (size_t id = 0; id < t.cells.size(); id++)
            world_put(w, static_cast<int32_t>(id), t.cells[id]);
        const picture g(graphics_offscreen_init(400, 300));
        display_side d;
        display_side_alone(&d, w.get(), g.get());
        frame_alone(&d);
        EXPECT_EQ(d.eaten_nb, t.events_nb) << t.name;
        for (size_t id = 0; id < t.cells.size(); id++) {
            const cell& got = w->board->cells[id];
            EXPECT_EQ(got.mass, t.expected[id].mass) << t.name << ", cell " << id;
            EXPECT_EQ(got.radius, cell_radius(got.mass)) << t.name << ", cell " << id;
            EXPECT_EQ(got.alive, t.expected[id].alive) << t.name << ", cell " << id;
            EXPECT_EQ(got.x, t.cells[id].x) << t.name << ", cell " << id;
        }
        uint64_t left;
        EXPECT_EQ(dequeue(w->queue, &left), -1) << t.name << ": queue not emptied";
    }
}

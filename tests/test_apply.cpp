#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "apply.h"
#include "cell.h"
#include "fixtures.h"
#include "queue.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

struct grown {
    int32_t mass;
    int alive;
};

}  // namespace

TEST(eat_events_apply, applies_every_event_in_queue_order) {
    struct test_case {
        const char* name;
        std::vector<cell> cells;
        std::vector<std::pair<int32_t, int32_t>> events;  // eater, victim, in queue order
        std::vector<grown> expected;
    };
    const test_case cases[] = {
        {"empty queue", {cell_at(10, 10, 30), cell_at(12, 10, 6)}, {}, {{30, 1}, {6, 1}}},
        {"one event", {cell_at(10, 10, 30), cell_at(12, 10, 6)}, {{0, 1}}, {{36, 1}, {6, 0}}},
        {"victim named twice feeds both",
         {cell_at(10, 10, 30), cell_at(12, 10, 20), cell_at(11, 10, 6)},
         {{0, 2}, {1, 2}},
         {{36, 1}, {26, 1}, {6, 0}}},
        {"an eater eaten earlier still grows",
         {cell_at(10, 10, 30), cell_at(12, 10, 10), cell_at(11, 10, 6)},
         {{0, 1}, {1, 2}},
         {{40, 1}, {16, 0}, {6, 0}}},
        {"P gains Q after Q ate R",
         {cell_at(10, 10, 30), cell_at(12, 10, 10), cell_at(11, 10, 6)},
         {{1, 2}, {0, 1}},
         {{46, 1}, {16, 0}, {6, 0}}},
        {"Q's growth is capped before P eats it",
         {cell_at(10, 10, 30), cell_at(12, 10, 10, 0x123456, 12), cell_at(11, 10, 6)},
         {{1, 2}, {0, 1}},
         {{42, 1}, {12, 0}, {6, 0}}},
        {"growth stops at the cap",
         {cell_at(10, 10, 30, 0x123456, 33), cell_at(12, 10, 6)},
         {{0, 1}},
         {{33, 1}, {6, 0}}},
    };
    for (const test_case& t : cases) {
        const world w = world_make(64, 48, static_cast<int32_t>(t.cells.size()));
        for (size_t id = 0; id < t.cells.size(); id++)
            world_put(w, static_cast<int32_t>(id), t.cells[id]);
        queue_batch events{w[0].events, nullptr, nullptr};
        for (const auto& [eater, victim] : t.events)
            batch_push(&events, uint64_t{static_cast<uint32_t>(victim)} << 32 |
                                    static_cast<uint32_t>(eater));
        enqueue_batch(w[0].queue, &events);
        EXPECT_EQ(eat_events_apply(w[0].queue, w[0].board), static_cast<int64_t>(t.events.size()))
            << t.name;
        for (size_t id = 0; id < t.cells.size(); id++) {
            const cell& c = w[0].board->cells[id];
            EXPECT_EQ(c.mass, t.expected[id].mass) << t.name << ", cell " << id;
            EXPECT_EQ(c.radius, cell_radius(c.mass)) << t.name << ", cell " << id;
            EXPECT_EQ(c.alive, t.expected[id].alive) << t.name << ", cell " << id;
            EXPECT_EQ(c.x, t.cells[id].x) << t.name << ", cell " << id;
        }
        uint64_t left;
        EXPECT_EQ(dequeue(w[0].queue, &left), -1) << t.name << ": queue not emptied";
    }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cell.h"
#include "display.h"
#include "figure_table.h"
#include "fixtures.h"
#include "food.h"
#include "frame.h"
#include "graphics.h"
#include "simulation.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

auto counts_of(const worker& w) {
    return std::tuple(w.counts.resurrected, w.counts.food_eaten, w.counts.food_spawned);
}

cell resting(cell c) {
    c.direction = 8;  // no heading: the cell stays where it is put
    return c;
}

cell dead(cell c) {
    c.alive = 0;
    return c;
}

}  // namespace

// Phase 1 counts what it does in its own frame only: the counts start again at each call.
TEST(worker_counts, phase1_counts_resurrections_clearings_and_new_food) {
    const world_ptr w = world_make(200, 120, 3);
    world_put(w, 0, resting(cell_at(50, 50, 5)));
    world_put(w, 1, dead(cell_at(150, 60, 5)));
    world_put(w, 2, resting(cell_at(150, 100, 20, 0x123456, 20)));  // at its cap: no feeding
    for (auto [x, y] : {std::pair{50, 50}, {52, 51}, {48, 47}, {150, 100}})
        food_at(w, x, y);
    w->workers[0].prob_resurrection = 1.5;
    w->workers[0].prob_new_food = 1.0;

    worker_phase1(&w->workers[0]);
    EXPECT_EQ(counts_of(w->workers[0]), std::tuple(1, 3, 1));

    // Nothing dead, no new food: what is cleared is exactly what the grid lost.
    w->workers[0].prob_new_food = 0.0;
    const int64_t before = foods_count(w);
    worker_phase1(&w->workers[0]);
    EXPECT_EQ(w->workers[0].counts.resurrected, 0);
    EXPECT_EQ(w->workers[0].counts.food_spawned, 0);
    EXPECT_EQ(w->workers[0].counts.food_eaten, before - foods_count(w));
}

TEST(worker_counts, start_at_zero) {
    const world_ptr w = world_make(64, 48, 5, 2);
    for (int32_t i = 0; i < 2; i++)
        EXPECT_EQ(counts_of(w->workers[i]), std::tuple(0, 0, 0)) << "worker " << i;
}

// The food count comes from phase 2's refresh of the food rows, which passes over the full
// slots only, and counts the slots of the grid, shown or under a disc.
TEST(food_refresh, counts_every_full_slot) {
    struct test_case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> food;
        std::vector<std::pair<int32_t, int32_t>> emptied;  // cleared without the summary knowing
    };
    const test_case cases[] = {
        {"empty grid", {}, {}},
        {"shown food", {{0, 0}, {99, 44}, {7, 8}, {64, 3}}, {}},
        {"a word of the summary found empty", {{10, 16}, {10, 17}, {70, 40}}, {{10, 16}}},
        {"last row of a column padded to whole words", {{5, 44}, {6, 44}}, {}},
        {"eight slots of one word",
         {{3, 8}, {3, 9}, {3, 10}, {3, 11}, {3, 12}, {3, 13}, {3, 14}, {3, 15}},
         {}},
    };
    for (const test_case& t : cases)
        for (int32_t shares_nb : {1, 2, 3}) {
            const world_ptr w = world_make(100, 45, 1);
            for (auto [x, y] : t.food)
                food_at(w, x, y);
            for (auto [x, y] : t.emptied)
                w->board->foods[x][y].store(0);
            int64_t full_nb = 0;
            for (int32_t share = 0; share < shares_nb; share++)
                full_nb += food_refresh(w->board, share, shares_nb);
            EXPECT_EQ(full_nb, foods_count(w)) << t.name << ", " << shares_nb << " shares";
            EXPECT_EQ(full_nb, static_cast<int64_t>(t.food.size() - t.emptied.size())) << t.name;
            // Again, from nothing.
            EXPECT_EQ(food_refresh(w->board, 0, 1), foods_count(w)) << t.name << ", again";
        }
}

// The live cells as the drawing crew counted them, whatever the number of members; the rest
// summed over the workers.
TEST(frame_stats_collect, sums_the_workers_and_measures_the_live_cells) {
    const world_ptr w = world_make(200, 120, 4, 2);
    world_put(w, 0, cell_at(20, 20, 10));
    world_put(w, 1, cell_at(60, 20, 30));
    world_put(w, 2, dead(cell_at(100, 20, 90)));  // the largest, but dead
    world_put(w, 3, cell_at(140, 20, 7));
    w->workers[0].counts = worker_counts{2, 11, 3};
    w->workers[1].counts = worker_counts{1, 4, 5};
    w->workers[0].food_nb = 300;
    w->workers[1].food_nb = 21;
    const picture g(graphics_offscreen_init(200, 120));
    display_side d;
    display_side_start(&d, w.get(), g.get());
    d.eaten_nb = 6;
    for (int32_t i = 0; i < w->crew->members_nb; i++)
        draw_count(w->crew, i, w->board);
    frame_stats s;
    frame_stats_collect(&d, &s);
    const auto figures = std::tuple(s.alive, s.mass_total, s.mass_max, s.food, s.eaten,
                                    s.resurrected, s.food_eaten, s.food_spawned);
    EXPECT_EQ(figures, std::tuple(3, 47, 30, 321, 6, 3, 15, 8));

    for (int32_t id = 0; id < 4; id++)
        w->board->cells[id].alive = 0;
    for (int32_t i = 0; i < w->crew->members_nb; i++)
        draw_count(w->crew, i, w->board);
    frame_stats_collect(&d, &s);
    EXPECT_EQ(std::tuple(s.alive, s.mass_total, s.mass_max), std::tuple(0, 0, 0));
}

// Each field of frame_stats is one column, read from that field alone: a row of distinct
// values, the widest ones among them, comes back whole and in the header's order.
TEST(figure_table, a_row_holds_every_field_once) {
    static_assert(sizeof(frame_stats) == figures_nb * sizeof(int64_t));
    frame_stats s{};
    int64_t* const fields = reinterpret_cast<int64_t*>(&s);
    for (size_t k = 0; k < figures_nb; k++)
        fields[k] = static_cast<int64_t>(k * 1000 + 7);
    fields[1] = std::numeric_limits<int64_t>::min();
    fields[figures_nb - 1] = std::numeric_limits<int64_t>::max();
    std::set<std::string> names;
    std::set<int64_t> seen;
    for (const figure_entry& e : figure_table) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
        EXPECT_TRUE(seen.insert(figure_value(&s, &e)).second) << e.name << " shares a field";
        EXPECT_EQ(figure_named(e.name), &e);
    }
    EXPECT_EQ(figure_named("cells"), nullptr);

    char row[figures_row_most];
    const std::string text(row, figures_row(&s, row));
    std::string expected;
    for (const figure_entry& e : figure_table)
        expected.append(expected.empty() ? "" : ",").append(std::to_string(figure_value(&s, &e)));
    EXPECT_EQ(text, expected + "\n");
    const std::string header = figures_header();
    EXPECT_EQ(header.rfind("frame,", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), ','),
              std::count(header.begin(), header.end(), ','));
}

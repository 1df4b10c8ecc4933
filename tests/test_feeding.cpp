/*
 * Checks how a cell eats the food under its disc and how new food is put on the grid, by comparing
 * the grid, the cell and the random seed after one call. Each case sets the food grid and worker
 * 0's seed first, because one world serves many cases and both carry over from the last call. The
 * seed shows how many draws a call made: one for the spawn trial, then two for each place tried.
 * places_drawn replays those draws on its own copy of the seed, so a test can tell beforehand
 * where food should land.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "cell.h"
#include "fixtures.h"
#include "simulation.h"

namespace blobule {
namespace {

using place = std::pair<int32_t, int32_t>;

// The places a successful spawn trial from seed goes on to draw, in order.
std::vector<place> places_drawn(uint32_t seed, int32_t width, int32_t height, size_t n) {
    std::vector<place> places;
    rand_r(&seed);  // the trial
    while (places.size() < n) {
        // x and y are drawn in separate statements because their order matters: as two arguments
        // of one call they could be evaluated in either order, and the places would no longer
        // match those of food_spawn.
        const int32_t x = rand_between_draw(0, width, rand_r(&seed));
        const int32_t y = rand_between_draw(0, height, rand_r(&seed));
        places.emplace_back(x, y);
    }
    return places;
}

// Puts one piece of food at an offset from a cell at (100, 100) and checks whether it is eaten.
// The offsets close in on the edge from both sides: (12, 12) gives 288 and is eaten, (15, 8) gives
// exactly 289 and is eaten, (17, 1) gives 290 and stays.
TEST(cell_eat_food, disc_boundary) {
    struct case_ {
        int32_t dx, dy;
        bool eaten;
    };
    // Mass 5, radius 17: r * r is 289, and points on the circle belong to the disc.
    const case_ cases[] = {
        {0, 0, true},     {17, 0, true},   {-17, 0, true},  {0, 17, true},  {0, -17, true},
        {15, 8, true},    {-15, -8, true}, {8, -15, true},  {12, 12, true}, {13, 12, false},
        {-13, 12, false}, {18, 0, false},  {0, -18, false}, {16, 6, false}, {17, 1, false},
    };
    auto w = fixtures::world_make(800, 450, 1);
    for (const case_& c : cases) {
        // Food that an earlier case left uneaten, such as that at (13, 12), would otherwise still
        // be on the grid.
        fixtures::foods_fill(w, 0);
        fixtures::food_at(w, 100 + c.dx, 100 + c.dy);
        // A new cell for each case, since one that has eaten has mass 6 and a larger radius.
        cell* cl = fixtures::world_put(w, 0, fixtures::cell_at(100, 100, 5));
        *w->workers[0].seed = 777;
        cell_eat_food(cl, &w->workers[0]);
        EXPECT_EQ(food_load(w->board, 100 + c.dx, 100 + c.dy), c.eaten ? 0 : 1)
            << "(" << c.dx << ", " << c.dy << ")";
        EXPECT_EQ(cl->mass, c.eaten ? 6 : 5) << "(" << c.dx << ", " << c.dy << ")";
        EXPECT_EQ(cl->radius, cell_radius(cl->mass));
        EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(777, 1));  // the spawn trial, failed
    }
}

// On a grid full of food the disc clears exactly its slots inside the board, and the cell grows
// by 1 however many it cleared.
TEST(cell_eat_food, clears_exactly_the_disc_inside_the_board) {
    struct case_ {
        const char* name;
        int32_t x, y, mass;
    };
    // The discs cross edges and corners, or have their centre off the board. With mass 5 and
    // radius 17, a centre at y = -17 reaches row 0 only straight below it, at 17 * 17 = 289, while
    // at y = -18 the nearest slot is at 324 and nothing is eaten.
    const case_ cases[] = {
        {"small disc", 100, 100, 5},
        {"large disc", 400, 200, 100},
        {"growth reaches the cap", 400, 225, 449},
        {"near the corner", 5, 5, 5},
        {"centre on the corner", 0, 0, 25},
        {"centre on the last slot", 799, 449, 25},
        {"centre left of the board", -10, 200, 25},
        {"centre past the far corner", 810, 460, 100},
        {"touches row 0 at one slot", 400, -17, 5},
        {"misses the board", -40, 200, 5},
        {"misses the board by one", 400, -18, 5},
    };
    auto w = fixtures::world_make(800, 450, 1);
    const board* b = w->board;
    for (const case_& c : cases) {
        fixtures::foods_fill(w, 1);
        cell* cl = fixtures::world_put(w, 0, fixtures::cell_at(c.x, c.y, c.mass));
        // Read before the call, because eating makes the radius grow and the slots to clear are
        // those of the disc as it was before.
        const int64_t r = cl->radius;
        *w->workers[0].seed = 31;
        cell_eat_food(cl, &w->workers[0]);

        int64_t cleared_nb = 0;
        int64_t wrong_nb = 0;
        // Goes over the whole board rather than the disc's bounding box, so that a slot cleared
        // outside the disc counts as wrong just like one left full inside it.
        for (int32_t x = 0; x < b->width; x++)
            for (int32_t y = 0; y < b->height; y++) {
                const int64_t dx = x - c.x;
                const int64_t dy = y - c.y;
                const bool in_disc = dx * dx + dy * dy <= r * r;
                cleared_nb += in_disc;
                wrong_nb += food_load(b, x, y) != (in_disc ? 0 : 1);
            }
        EXPECT_EQ(wrong_nb, 0) << c.name;
        EXPECT_EQ(fixtures::foods_count(w), int64_t{800} * 450 - cleared_nb) << c.name;
        // The gain is 1 for any number of slots cleared: mass 449 becomes 450, and a disc that
        // misses the board leaves mass 5 at 5.
        const int32_t grown = cleared_nb > 0 ? std::min(c.mass + 1, 450) : c.mass;
        EXPECT_EQ(cl->mass, grown) << c.name;
        EXPECT_EQ(cl->radius, cell_radius(grown)) << c.name;
        EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(31, 1)) << c.name;
    }
}

TEST(cell_eat_food, no_food_still_makes_the_spawn_trial) {
    auto w = fixtures::world_make(800, 450, 1);
    cell* cl = fixtures::world_put(w, 0, fixtures::cell_at(300, 300, 9));
    *w->workers[0].seed = 4242;
    cell_eat_food(cl, &w->workers[0]);
    EXPECT_EQ(cl->mass, 9);
    EXPECT_EQ(cl->radius, cell_radius(9));
    EXPECT_EQ(fixtures::foods_count(w), 0);
    EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(4242, 1));
}

// With the worker's prob_new_food certain, new food lands where the draws say, even inside the
// disc that has just fed, and stays there: the scan is over.
TEST(cell_eat_food, new_food_inside_the_disc_is_not_eaten) {
    auto w = fixtures::world_make(800, 450, 1);
    // A probability above 1 lets every draw pass the trial.
    w->workers[0].prob_new_food = 1.5;
    for (uint32_t seed : {1u, 77u, 9001u}) {
        fixtures::foods_fill(w, 0);
        // The place is worked out first and the cell is then centred on it, so the new food is
        // sure to land under the disc.
        const place p = places_drawn(seed, 800, 450, 1)[0];
        // Stops the test before a place off the board is used as a slot.
        ASSERT_LT(p.first, 800);
        ASSERT_LT(p.second, 450);
        cell* cl = fixtures::world_put(w, 0, fixtures::cell_at(p.first, p.second, 5));
        *w->workers[0].seed = seed;
        cell_eat_food(cl, &w->workers[0]);
        EXPECT_EQ(food_load(w->board, p.first, p.second), 1) << "seed " << seed;
        EXPECT_EQ(fixtures::foods_count(w), 1) << "seed " << seed;
        EXPECT_EQ(cl->mass, 5) << "seed " << seed;
        // Three draws: the trial, x and y.
        EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(seed, 3)) << "seed " << seed;
    }
}

TEST(cell_feed, only_below_the_cap) {
    struct case_ {
        int32_t mass, mass_cap;
        bool feeds;
    };
    // Feeding needs a mass strictly below the cap. The last case has a mass already above its cap,
    // 30 against 9, and must not feed or be cut down to it.
    const case_ cases[] = {
        {5, 450, true}, {449, 450, true}, {450, 450, false}, {20, 20, false}, {30, 9, false},
    };
    auto w = fixtures::world_make(800, 450, 1);
    // Without new food the count can only fall, so a count below full means that the cell ate.
    w->workers[0].prob_new_food = 0.0;
    for (const case_& c : cases) {
        fixtures::foods_fill(w, 1);
        cell* cl =
            fixtures::world_put(w, 0, fixtures::cell_at(200, 200, c.mass, 0x123456, c.mass_cap));
        *w->workers[0].seed = 5;
        cell_feed(cl, &w->workers[0]);
        const int64_t full = int64_t{800} * 450;
        if (c.feeds) {
            EXPECT_EQ(cl->mass, c.mass + 1) << "mass " << c.mass;
            EXPECT_LT(fixtures::foods_count(w), full) << "mass " << c.mass;
            EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(5, 1)) << "mass " << c.mass;
        } else {
            EXPECT_EQ(cl->mass, c.mass) << "mass " << c.mass;
            EXPECT_EQ(fixtures::foods_count(w), full) << "mass " << c.mass;
            // An untouched seed shows that a cell at its cap skips the spawn trial too, unlike one
            // that feeds and finds nothing.
            EXPECT_EQ(*w->workers[0].seed, 5u) << "mass " << c.mass;
        }
    }
}

TEST(food_spawn, trial_then_one_place) {
    auto w = fixtures::world_make(800, 450, 1);
    int32_t placed_nb = 0;
    for (uint32_t seed = 0; seed < 300; seed++) {
        for (double p : {0.0, 0.5, 1.5}) {
            fixtures::foods_fill(w, 0);
            uint32_t copy = seed;
            // At p = 0.5 the trial succeeds when the draw is below 2^30, half of rand_r's range of
            // 2^31. It is replayed on a copy, so that seed still holds the starting value for the
            // call and for places_drawn.
            const bool success = p > 1.0 || (p == 0.5 && rand_r(&copy) < (1 << 30));
            *w->workers[0].seed = seed;
            food_spawn(&w->workers[0], p);
            if (!success) {
                EXPECT_EQ(fixtures::foods_count(w), 0) << "seed " << seed << " p " << p;
                EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(seed, 1)) << "seed " << seed;
                continue;
            }
            placed_nb++;
            const place at = places_drawn(seed, 800, 450, 1)[0];
            EXPECT_EQ(fixtures::foods_count(w), 1) << "seed " << seed << " p " << p;
            EXPECT_EQ(food_load(w->board, at.first, at.second), 1) << "seed " << seed;
            EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(seed, 3)) << "seed " << seed;
        }
    }
    // Guards against a test that passes without placing much: p = 1.5 gives 300 successes, so more
    // than 100 must come from p = 0.5, where about 150 are expected.
    EXPECT_GT(placed_nb, 400);
}

// The first k places drawn are full: each costs two more draws, and none is refilled.
TEST(food_spawn, full_slots_cost_two_more_draws) {
    auto w = fixtures::world_make(800, 450, 1);
    for (size_t k : {1, 2, 5})
        for (uint32_t seed : {3u, 1000u, 65537u}) {
            fixtures::foods_fill(w, 0);
            const std::vector<place> places = places_drawn(seed, 800, 450, k + 1);
            // A set, because the same place may be drawn twice. The repeat still costs its two
            // draws, so the seed is checked against k and the food count against the size of the
            // set.
            const std::set<place> full(places.begin(), places.begin() + k);
            // If the last place were among the full ones, the search would pass over it and end
            // somewhere else.
            ASSERT_EQ(full.count(places[k]), 0u) << "pick another seed";
            for (const place& p : full)
                fixtures::food_at(w, p.first, p.second);
            *w->workers[0].seed = seed;
            food_spawn(&w->workers[0], 1.5);
            EXPECT_EQ(food_load(w->board, places[k].first, places[k].second), 1);
            EXPECT_EQ(fixtures::foods_count(w), static_cast<int64_t>(full.size() + 1));
            EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(seed, 1 + 2 * (int64_t(k) + 1)))
                << "k " << k << " seed " << seed;
        }
}

// With no empty slot the search stops after as many tries as there are slots: on 16 x 9 that is
// 144 tries, or 1 + 2 * 144 = 289 draws.
TEST(food_spawn, full_grid_gives_up_after_one_round) {
    struct board_size {
        int32_t width, height;
    };
    for (const board_size& s : {board_size{16, 9}, board_size{17, 10}, board_size{40, 23}}) {
        auto w = fixtures::world_make(s.width, s.height, 1);
        fixtures::foods_fill(w, 1);
        *w->workers[0].seed = 99;
        food_spawn(&w->workers[0], 1.5);
        const int64_t slots_nb = int64_t{s.width} * s.height;
        EXPECT_EQ(fixtures::foods_count(w), slots_nb);
        EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(99, 1 + 2 * slots_nb))
            << s.width << "x" << s.height;
    }
}

// With one empty slot the search draws exactly until it hits that slot, also past the points
// where it looks whether the grid is full.
TEST(food_spawn, single_empty_slot_is_filled) {
    constexpr int32_t width = 16, height = 9;
    auto w = fixtures::world_make(width, height, 1);
    int32_t long_searches_nb = 0;
    for (const place& empty : {place{0, 0}, place{15, 8}, place{7, 4}})
        for (uint32_t seed = 1; seed <= 20; seed++) {
            fixtures::foods_fill(w, 1);
            food_store(w->board, empty.first, empty.second, 0);
            // The loop below has no bound of its own, so the list must be long enough to contain
            // the empty slot. On 144 slots it takes about 144 tries on average, far fewer than
            // 5000; a larger board needs a longer list.
            const std::vector<place> places = places_drawn(seed, width, height, 5000);
            // Counts from 1: if the third place drawn is the empty one, tries_nb is 3 and the call
            // makes 1 + 2 * 3 = 7 draws.
            size_t tries_nb = 1;
            while (places[tries_nb - 1] != empty)
                tries_nb++;
            // More than 144 tries is past the point where a full grid is given up, so here the
            // search must have gone on because a slot was still empty.
            if (tries_nb > width * height)
                long_searches_nb++;
            *w->workers[0].seed = seed;
            food_spawn(&w->workers[0], 1.5);
            EXPECT_EQ(food_load(w->board, empty.first, empty.second), 1);
            EXPECT_EQ(fixtures::foods_count(w), width * height);
            EXPECT_EQ(*w->workers[0].seed, fixtures::state_after(seed, 1 + 2 * int64_t(tries_nb)))
                << "seed " << seed;
        }
    // At least one seed must lead to such a long search, or the test would say nothing about going
    // on after the first round.
    EXPECT_GT(long_searches_nb, 0);
}

}  // namespace
}  // namespace blobule

/*
 * Checks how a cell moves, first one bare step with a given distance, then whole moves in a field
 * that has edges and a random heading change. Each test puts a fixture cell at a known place,
 * calls the function under test and compares position and heading with worked-out values. The
 * cell_move tests also compare the random state afterwards, so a move that takes one draw too many
 * or too few fails even when the cell lands in the right place.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cell.h"
#include "fixtures.h"
#include "simulation.h"

namespace blobule {
namespace {

// The edge cases below are worked out for this field, for example 795 + 10 = 805 past the right
// side, so a new size means new expected values.
constexpr int32_t width = 800;
constexpr int32_t height = 450;

TEST(cell_step, every_heading) {
    struct case_ {
        uint32_t direction;
        int32_t x, y;
    };
    // Headings run clockwise from 0, straight up, with y growing downwards. From 8 on the cell
    // must stay put: taken modulo 8, the last three would move it as 0, 1 and 7.
    const case_ cases[] = {
        {0, 100, 93},
        {1, 107, 93},
        {2, 107, 100},
        {3, 107, 107},
        {4, 100, 107},
        {5, 93, 107},
        {6, 93, 100},
        {7, 93, 93},
        {8, 100, 100},
        {9, 100, 100},
        {0xffffffffu, 100, 100},
    };
    for (const case_& c : cases) {
        cell cl = fixtures::cell_at(100, 100, 25);
        cl.direction = c.direction;
        cell_step(&cl, 7);
        EXPECT_EQ(cl.x, c.x) << "heading " << c.direction;
        EXPECT_EQ(cl.y, c.y) << "heading " << c.direction;
        EXPECT_EQ(cl.direction, c.direction);
    }
}

// Successive moves of one cell with prob_change_dir 0, so every inside trial fails.
TEST(cell_move, edges_turn_and_pull_back) {
    struct move {
        int32_t x, y;
        uint32_t direction;
        // Calls to the generator this move takes: one for the trial inside the field, none on or
        // beyond an edge line.
        int64_t draws;
        int32_t mass_before = 0;  // 0 keeps the mass
    };
    struct case_ {
        const char* name;
        int32_t x, y, mass;
        uint32_t direction;
        std::vector<move> moves;
    };
    // On or beyond a line a straight heading turns by 4 and a diagonal one by 2, modulo 8, and the
    // step is the larger of the speed and the overshoot. In the third row the cell at (50, -15)
    // with speed 10 turns from 1 to 3 and steps 15, to (65, 0).
    const case_ cases[] = {
        {"straight at the top", 50, 5, 25, 0, {{50, -5, 0, 1}, {50, 5, 4, 0}, {50, 15, 4, 1}}},
        {"straight at the right", 795, 200, 25, 2, {{805, 200, 2, 1}, {795, 200, 6, 0}}},
        {"diagonal at the top",
         50,
         5,
         25,
         7,
         {{40, -5, 7, 1}, {50, -15, 1, 0}, {65, 0, 3, 0}, {55, 10, 5, 0}, {45, 20, 5, 1}}},
        {"on the top line heading up", 50, 0, 25, 0, {{50, 10, 4, 0}}},
        {"on the top line heading down",
         50,
         0,
         25,
         4,
         {{50, -10, 0, 0}, {50, 0, 4, 0}, {50, -10, 0, 0}, {50, 0, 4, 0}}},
        {"grown past the line comes to stand on it",
         50,
         1,
         25,
         0,
         {{50, -9, 0, 1}, {50, 0, 4, 0, 26}, {50, -9, 0, 0}}},
        {"overshoot beyond the speed", 820, 200, 25, 2, {{800, 200, 6, 0}, {810, 200, 2, 0}}},
        {"beyond the top heading left", 100, -5, 25, 6, {{110, -5, 2, 0}, {100, -5, 6, 0}}},
        {"beyond the side heading down", -3, 100, 25, 4, {{-3, 90, 0, 0}, {-3, 100, 4, 0}}},
        {"corner (0, 0) straight", 0, 0, 25, 0, {{0, 10, 4, 0}}},
        {"corner (0, 0) diagonal", 0, 0, 25, 1, {{10, 10, 3, 0}, {20, 20, 3, 1}}},
        {"corner (width, height)", width, height, 25, 3, {{790, 460, 5, 0}}},
        {"both overshoots, the larger wins", -30, 470, 25, 5, {{-60, 440, 7, 0}}},
        {"heading 8 inside stays", 400, 200, 25, 8, {{400, 200, 8, 1}, {400, 200, 8, 1}}},
        {"heading 8 outside turns down", 0, 200, 25, 8, {{0, 210, 4, 0}}},
        {"heavy cell, diagonal", 400, 200, 40, 3, {{401, 201, 3, 1}}},
        {"heaviest cell, diagonal", 400, 200, 450, 7, {{399, 199, 7, 1}}},
        {"light cell", 400, 200, 5, 1, {{418, 182, 1, 1}}},
    };
    for (const case_& c : cases) {
        // One cell and one random state serve all moves of a case, so each move starts where the
        // last one ended.
        cell cl = fixtures::cell_at(c.x, c.y, c.mass);
        cl.direction = c.direction;
        uint32_t state = 12345;
        for (size_t i = 0; i < c.moves.size(); i++) {
            const move& m = c.moves[i];
            if (m.mass_before != 0)
                cl.mass = m.mass_before;
            // Taken before the call, which advances state itself.
            const uint32_t expected_state = fixtures::state_after(state, m.draws);
            cell_move(&cl, width, height, &state, 0.0);
            EXPECT_EQ(cl.x, m.x) << c.name << ", move " << i;
            EXPECT_EQ(cl.y, m.y) << c.name << ", move " << i;
            EXPECT_EQ(cl.direction, m.direction) << c.name << ", move " << i;
            EXPECT_EQ(state, expected_state) << c.name << ", move " << i;
        }
    }
}

// A successful trial draws headings until one differs from the old heading and moves along it in
// the same move; the repeated draws are taken and discarded.
TEST(cell_move, successful_trial_changes_heading) {
    constexpr int32_t dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    constexpr int32_t dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
    int32_t repeats_nb = 0;
    for (double p : {1.0, 1.5})
        for (uint32_t old = 0; old <= 8; old++)
            for (uint32_t seed = 1; seed <= 300; seed++) {
                // The draws the move should take: the trial, then headings until a new one.
                uint32_t draws = seed;
                // The trial's draw; its value is not needed, as both probabilities make it
                // succeed.
                rand_r(&draws);
                int64_t draws_nb = 1;
                uint32_t expected;
                do {
                    expected = static_cast<uint32_t>(rand_between_draw(0, 8, rand_r(&draws)));
                    draws_nb++;
                } while (expected == old);
                // One trial and one heading make two draws; more means the old heading came up.
                // From 8 that cannot happen, since drawn headings stay below 8.
                if (draws_nb > 2)
                    repeats_nb++;

                cell cl = fixtures::cell_at(400, 200, 25);
                cl.direction = old;
                uint32_t state = seed;
                cell_move(&cl, width, height, &state, p);
                ASSERT_NE(cl.direction, old);
                ASSERT_EQ(cl.direction, expected) << "seed " << seed << " old " << old;
                ASSERT_EQ(state, fixtures::state_after(seed, draws_nb)) << "seed " << seed;
                // Must stop the test before the heading indexes the eight-entry tables.
                ASSERT_LT(cl.direction, 8u);
                EXPECT_EQ(cl.x, 400 + 10 * dx[cl.direction]);
                EXPECT_EQ(cl.y, 200 + 10 * dy[cl.direction]);
            }
    // Some seeds must have repeated the old heading, or the discarding went unchecked.
    EXPECT_GT(repeats_nb, 50);
}

}  // namespace
}  // namespace blobule

/*
 * Checks the rules of a single cell: how a raw draw becomes a number in a range or a yes or no,
 * how mass sets radius and speed, how a cell grows and is born, and how wide a disc is at a
 * distance from its centre. The random functions are tested in layers. The forms that take a given
 * draw are held to worked numbers; then those that advance a generator state, and cell_spawn above
 * them, are held to the first forms, with the same draws replayed from a copy of the seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cell.h"
#include "fixtures.h"

namespace blobule {
namespace {

// The largest draw, at which rand_between_draw reaches b itself. One less falls just short: 8 *
// (draw_max - 1) / draw_max is 7.99.., which truncates to 7.
constexpr int32_t draw_max = 2147483647;

// The expected values are a + (b - a) * r / draw_max, truncated after a is added. From 0 to 8 a
// step is draw_max / 8, just under 2^28, so 2^28 - 1 still gives 0 and 2^28 gives 1. As b needs
// the largest draw, a range such as 5 to 8 yields 5, 6 and 7 about equally often and 8 hardly at
// all.
TEST(rand_between, maps_draws_onto_the_range) {
    struct case_ {
        int32_t a, b, r, expected;
    };
    const case_ cases[] = {
        {0, 8, 0, 0},
        {0, 8, (1 << 28) - 1, 0},
        {0, 8, 1 << 28, 1},
        {0, 8, draw_max - 1, 7},
        {0, 8, draw_max, 8},
        {5, 8, draw_max / 3, 5},
        {5, 8, draw_max / 3 + 1, 6},
        {5, 8, 1431655765, 7},  // 2 * draw_max / 3 rounded up
        {5, 8, draw_max - 1, 7},
        {5, 8, draw_max, 8},
        {255, 16776960, 0, 255},
        {255, 16776960, draw_max - 1, 16776959},
        {255, 16776960, draw_max, 16776960},
        // A reversed range: truncation toward zero folds -0.99.. onto 0.
        {17, -1, 0, 17},
        {17, -1, 1, 16},
        {17, -1, draw_max - 1, 0},
        {17, -1, draw_max, -1},
        {4, 4, 0, 4},
        {4, 4, draw_max, 4},
        {-3, -3, 12345, -3},
    };
    for (const case_& c : cases)
        EXPECT_EQ(rand_between_draw(c.a, c.b, c.r), c.expected)
            << "a " << c.a << " b " << c.b << " r " << c.r;
}

// A draw passes when r / draw_max is below p. For p 0.5 the limit is 1073741823.5, so 2^30 - 1
// passes and 2^30 does not. A p of 1.0 still refuses the largest draw, so a certain yes needs a p
// above 1, while p 0 refuses even a draw of 0.
TEST(rand_chance, compares_strictly_with_the_scaled_draw) {
    struct case_ {
        double p;
        int32_t r;
        bool expected;
    };
    const case_ cases[] = {
        {0.5, (1 << 30) - 1, true},
        {0.5, 1 << 30, false},
        {0.0, 0, false},
        {0.0, draw_max, false},
        {-1.0, 0, false},
        {1.0, 0, true},
        {1.0, draw_max - 1, true},
        {1.0, draw_max, false},
        {1.5, draw_max, true},
        {1.5, 0, true},
        {1e-12, 1, false},
        {1e-12, 0, true},
    };
    for (const case_& c : cases)
        EXPECT_EQ(rand_chance_draw(c.p, c.r), c.expected) << "p " << c.p << " r " << c.r;
}

// Every call takes exactly one draw, whatever the range or the probability, and maps that draw.
TEST(rand_draws, take_one_draw_each) {
    struct case_ {
        int32_t a, b;
    };
    // A result known beforehand, as for 7 to 7 or p 1.5, must use up its draw too; otherwise
    // whatever is drawn next from the same state would change.
    const case_ ranges[] = {{0, 8}, {7, 7}, {17, -1}, {0, 800}};
    const double probs[] = {0.0, -2.0, 0.5, 1.0, 1.5};
    for (uint32_t seed : {0u, 1u, 42u, 0xdeadbeefu}) {
        for (const case_& c : ranges) {
            uint32_t state = seed;
            uint32_t copy = seed;
            const int32_t r = rand_r(&copy);
            EXPECT_EQ(rand_between(c.a, c.b, &state), rand_between_draw(c.a, c.b, r));
            EXPECT_EQ(state, fixtures::state_after(seed, 1)) << c.a << ".." << c.b;
        }
        for (double p : probs) {
            uint32_t state = seed;
            uint32_t copy = seed;
            const int32_t r = rand_r(&copy);
            EXPECT_EQ(rand_chance(p, &state), rand_chance_draw(p, r));
            EXPECT_EQ(state, fixtures::state_after(seed, 1)) << "p " << p;
        }
    }
}

TEST(cell_rules, radius_and_speed_examples) {
    struct case_ {
        int32_t mass, radius;
        double speed;
        int32_t truncated;
    };
    const case_ cases[] = {
        {5, 17, 18.676, 18},  {6, 18, 18.606, 18},  {7, 19, 18.521, 18},  {8, 20, 18.419, 18},
        {9, 22, 18.295, 18},  {10, 22, 18.146, 18}, {15, 27, 16.854, 16}, {20, 30, 14.159, 14},
        {24, 33, 10.897, 10}, {25, 34, 10.000, 10}, {26, 34, 9.103, 9},   {30, 36, 5.841, 5},
        {40, 41, 1.854, 1},   {100, 64, 1.0, 1},    {450, 131, 1.0, 1},
    };
    for (const case_& c : cases) {
        EXPECT_EQ(cell_radius(c.mass), c.radius) << "mass " << c.mass;
        EXPECT_NEAR(cell_speed(c.mass), c.speed, 5e-4) << "mass " << c.mass;
        EXPECT_EQ(static_cast<int32_t>(cell_speed(c.mass)), c.truncated) << "mass " << c.mass;
    }
    // Mass 25 sits right on a cut: a speed a hair under 10 would truncate to 9, which the
    // tolerance of 5e-4 above would let through as a speed.
    EXPECT_DOUBLE_EQ(cell_speed(25), 10.0);
    EXPECT_NEAR(cell_speed(100), 1.0000055, 1e-7);
}

// The bands join without a gap from mass 1 to 2000, so a change to the speed curve that moves a
// cut by a single mass shows here.
TEST(cell_rules, truncated_speed_by_mass) {
    struct band {
        int32_t first, last, speed;
    };
    const band bands[] = {
        {1, 10, 18},  {11, 14, 17}, {15, 16, 16}, {17, 18, 15}, {19, 20, 14}, {21, 21, 13},
        {22, 22, 12}, {23, 23, 11}, {24, 25, 10}, {26, 26, 9},  {27, 27, 8},  {28, 28, 7},
        {29, 29, 6},  {30, 31, 5},  {32, 33, 4},  {34, 35, 3},  {36, 39, 2},  {40, 2000, 1},
    };
    for (const band& b : bands)
        for (int32_t mass = b.first; mass <= b.last; mass++) {
            EXPECT_EQ(static_cast<int32_t>(cell_speed(mass)), b.speed) << "mass " << mass;
            // Below 1.0 the truncated speed would be 0.
            EXPECT_GE(cell_speed(mass), 1.0) << "mass " << mass;
        }
}

// The pairs of extremes rule out a maximum found from the sign of a - b, since that difference
// overflows 32 bits.
TEST(cell_rules, int_max) {
    struct case_ {
        int32_t a, b, expected;
    };
    const case_ cases[] = {{1, 2, 2},
                           {2, 1, 2},
                           {-3, -3, -3},
                           {-5, 0, 0},
                           {INT32_MIN, INT32_MAX, INT32_MAX},
                           {INT32_MAX, INT32_MIN, INT32_MAX}};
    for (const case_& c : cases)
        EXPECT_EQ(int_max(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

// An amount of zero or less leaves the cell as it was, stale radius included. A positive amount
// refreshes the radius even when the cap holds the mass still, as at 450 of 450. 440 + INT32_MAX
// does not fit 32 bits, so the cap must be applied before the sum is narrowed.
TEST(cell_grow, adds_caps_and_refreshes_the_radius) {
    struct case_ {
        const char* name;
        int32_t mass, mass_cap, amount, expected_mass, expected_radius;
    };
    // A stale radius of 999 shows whether it was recomputed.
    const case_ cases[] = {
        {"zero amount", 10, 450, 0, 10, 999},
        {"negative amount", 10, 450, -4, 10, 999},
        {"most negative amount", 10, 450, INT32_MIN, 10, 999},
        {"below the cap", 10, 450, 5, 15, 27},
        {"reaches the cap exactly", 444, 450, 6, 450, 131},
        {"past the cap", 448, 450, 6, 450, 131},
        {"already at the cap", 450, 450, 1, 450, 131},
        {"sum past 32 bits caps", 440, 450, INT32_MAX, 450, 131},
        {"sum past 32 bits under a huge cap", INT32_MAX - 5, INT32_MAX, 100, INT32_MAX,
         cell_radius(INT32_MAX)},
    };
    for (const case_& c : cases) {
        cell cl = fixtures::cell_at(100, 100, c.mass, 0x123456, c.mass_cap);
        cl.radius = 999;
        cell_grow(&cl, c.amount);
        EXPECT_EQ(cl.mass, c.expected_mass) << c.name;
        EXPECT_EQ(cl.radius, c.expected_radius) << c.name;
        EXPECT_EQ(cl.mass_cap, c.mass_cap) << c.name;
    }
}

// Compares field by field, so padding bytes cannot matter; a field added to cell has to be added
// here as well, or a difference in it goes unseen.
bool cells_equal(const cell& a, const cell& b) {
    return a.id == b.id && a.x == b.x && a.y == b.y && a.direction == b.direction &&
           a.alive == b.alive && a.mass == b.mass && a.radius == b.radius && a.color == b.color &&
           a.mass_cap == b.mass_cap;
}

// Five draws in the order colour, heading, mass, x, y; every field set; mass_cap is the height.
TEST(cell_spawn, five_draws_in_order_and_every_field_set) {
    struct board_size {
        int32_t width, height;
    };
    // Newborn radii run from 17 at mass 5 to 20 at mass 8. On 16 x 9 both place ranges are
    // reversed; on 40 x 40 a cell of mass 8 can stand at (20, 20) and nowhere else.
    const board_size sizes[] = {{800, 450}, {450, 800}, {16, 9}, {40, 40}};
    for (const board_size& s : sizes)
        for (uint32_t seed = 0; seed < 2000; seed++) {
            uint32_t draws = seed;
            int32_t r[5];
            for (int32_t& v : r)
                v = rand_r(&draws);
            cell c;
            // Filled with a pattern that fails the checks below, so that a field left unset is
            // noticed.
            std::memset(&c, 0xa5, sizeof c);
            uint32_t state = seed;
            cell_spawn(&c, 7, s.width, s.height, &state);

            // Stops at the first seed with a wrong number of draws, as the comparisons after it
            // would then fail for seed after seed.
            ASSERT_EQ(state, fixtures::state_after(seed, 5));
            // Mass is the third draw, but its radius is needed for the last two: on 800 x 450 mass
            // 5 gives radius 17, so x runs from 17 to 783 and y from 17 to 433.
            const int32_t mass = rand_between_draw(5, 8, r[2]);
            const int32_t radius = cell_radius(mass);
            EXPECT_EQ(c.id, 7);
            EXPECT_EQ(c.color, static_cast<uint32_t>(rand_between_draw(255, 16776960, r[0])));
            EXPECT_EQ(c.direction, static_cast<uint32_t>(rand_between_draw(0, 8, r[1])));
            EXPECT_EQ(c.alive, 1);
            EXPECT_EQ(c.mass, mass);
            EXPECT_EQ(c.radius, radius);
            EXPECT_EQ(c.x, rand_between_draw(radius, s.width - radius, r[3]));
            EXPECT_EQ(c.y, rand_between_draw(radius, s.height - radius, r[4]));
            EXPECT_EQ(c.mass_cap, s.height);

            // Plain bounds that do not go through rand_between_draw, so a wrong mapping shared by
            // both sides above can still be caught.
            EXPECT_GE(c.color, 255u);
            EXPECT_LE(c.color, 16776960u);
            EXPECT_LE(c.direction, 8u);
            EXPECT_GE(c.mass, 5);
            EXPECT_LE(c.mass, 8);
            EXPECT_GE(c.x, std::min(radius, s.width - radius));
            EXPECT_LE(c.x, std::max(radius, s.width - radius));
            EXPECT_GE(c.y, std::min(radius, s.height - radius));
            EXPECT_LE(c.y, std::max(radius, s.height - radius));
        }
}

TEST(cell_spawn, same_state_gives_the_same_cell) {
    for (uint32_t seed : {0u, 3u, 99u, 123456789u, 0xffffffffu}) {
        uint32_t first_state = seed;
        uint32_t second_state = seed;
        // The two cells start with different places and masses, so anything kept from before the
        // spawn would make them differ.
        cell first = fixtures::cell_at(1, 2, 30);
        cell second = fixtures::cell_at(500, 7, 90, 0xffffff, 3);
        cell_spawn(&first, 4, 800, 450, &first_state);
        cell_spawn(&second, 4, 800, 450, &second_state);
        EXPECT_TRUE(cells_equal(first, second)) << "seed " << seed;
        EXPECT_EQ(first_state, second_state) << "seed " << seed;
    }
}

// On the smallest board the place ranges reverse; a newborn of radius 17 may sit past an edge.
TEST(cell_spawn, smallest_board_ranges) {
    int32_t mass5_nb = 0;
    int32_t x_min = INT32_MAX, x_max = INT32_MIN, y_min = INT32_MAX, y_max = INT32_MIN;
    for (uint32_t seed = 0; seed < 20000; seed++) {
        uint32_t state = seed;
        cell c;
        cell_spawn(&c, 0, 16, 9, &state);
        EXPECT_EQ(c.mass_cap, 9);
        // The ranges depend on the radius, so one mass is singled out: radius 17 gives x from 17
        // down to -1 and y from 17 down to -8, while mass 6, of radius 18, would reach one further
        // at each end.
        if (c.mass != 5)
            continue;
        mass5_nb++;
        x_min = std::min(x_min, c.x);
        x_max = std::max(x_max, c.x);
        y_min = std::min(y_min, c.y);
        y_max = std::max(y_max, c.y);
    }
    // About a third of the draws give mass 5; with too few of them the checks on the extremes
    // reached would mean little.
    ASSERT_GT(mass5_nb, 1000);
    EXPECT_GE(x_min, -1);
    EXPECT_LE(x_max, 17);
    EXPECT_GE(y_min, -8);
    EXPECT_LE(y_max, 17);
    // The draws do reach past the edges, not just stay in the board; across, -1 needs the largest
    // draw, and the values just above it truncate to 0.
    EXPECT_LE(x_min, 0);
    EXPECT_GT(x_max, 15);
    // Not a rare case: y is -1 or less once the draw passes 18/25 of draw_max.
    EXPECT_LT(y_min, 0);
    EXPECT_GT(y_max, 8);
}

// The expected value is the largest h with h * h + d * d <= r * r, so r 5 and d 3 give 4. Beyond
// the disc the inner loop does not run and -1 stays, which tells an empty row from a row of one
// pixel, whose half width is 0.
TEST(disc_half_width, matches_a_brute_force_count) {
    for (int64_t r = 0; r <= 140; r++)
        for (int64_t d = -r - 3; d <= r + 3; d++) {
            int64_t expected = -1;
            for (int64_t h = 0; h * h + d * d <= r * r; h++)
                expected = h;
            ASSERT_EQ(disc_half_width(r, d), expected) << "r " << r << " d " << d;
        }
}

// A radius of -1 must give -1 although its square is 1, so comparing squares alone is not enough.
TEST(disc_half_width, large_radii_do_not_overflow) {
    struct case_ {
        int64_t r, d, expected;
    };
    const case_ cases[] = {
        {46341, 0, 46341},  // r * r is past 32 bits
        {100000, 60000, 80000},      {100000, 100000, 0},         {100000, 100001, -1},
        {2147483647, 0, 2147483647}, {2147483647, 2147483647, 0}, {-1, 0, -1},
    };
    for (const case_& c : cases)
        EXPECT_EQ(disc_half_width(c.r, c.d), c.expected) << "r " << c.r << " d " << c.d;
}

}  // namespace
}  // namespace blobule

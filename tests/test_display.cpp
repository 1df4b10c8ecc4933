/*
 * Checks drawing into off-screen pictures at three levels: one pixel, a filled disc and a whole
 * board. Each case draws into a fresh picture and reads the pixels back directly, so no window is
 * needed. Wherever a full comparison is made, pixels outside the shape must still be 0, which
 * exposes stray writes. The board test places cells and food by hand, refreshes the food, and only
 * then draws.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "cell.h"
#include "display.h"
#include "fixtures.h"
#include "graphics.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

picture picture_make(int32_t width, int32_t height) {
    picture g(graphics_offscreen_init(width, height));
    // EXPECT rather than ASSERT: gtest's fatal assertions return nothing, so they do not compile
    // in a function that returns a value.
    EXPECT_NE(g, nullptr);
    return g;
}

// Rows lie one after another in the buffer. The range is not checked, so callers must keep x and y
// inside the picture.
uint32_t pixel(const picture& g, int32_t x, int32_t y) {
    return g->pixels[x + y * g->width];
}

int64_t pixels_of(const picture& g, uint32_t colour) {
    int64_t n = 0;
    // One factor is widened first, so that the product is computed in 64 bits.
    for (int64_t i = 0; i < int64_t{g->width} * g->height; i++)
        n += g->pixels[i] == colour;
    return n;
}

}  // namespace

TEST(graphics_set_pixel, clips_to_the_buffer) {
    struct test_case {
        int32_t x, y;
        int64_t element;  // -1: nothing written
    };
    const int32_t width = 8, height = 5;
    // Checking the element alone would miss two cases: (8, 0) gives 8, the start of row 1, and
    // (-1, 4) gives 31, the end of row 3. Each coordinate needs its own check.
    const test_case cases[] = {
        {-1, 0, -1},
        {0, -1, -1},
        {width, 0, -1},
        {0, height, -1},
        {0, 0, 0},
        {3, 2, 19},
        {width - 1, height - 1, 39},
        {-1, height - 1, -1},
    };
    for (const test_case& c : cases) {
        const picture g = picture_make(width, height);
        graphics_set_pixel(g.get(), c.x, c.y, 0xabcdef);
        // No index equals -1, so a clipped case expects 0 everywhere.
        for (int64_t i = 0; i < width * height; i++)
            EXPECT_EQ(g->pixels[i], i == c.element ? 0xabcdefu : 0u)
                << "(" << c.x << ", " << c.y << ") element " << i;
    }
}

TEST(graphics_disc, pixel_counts) {
    struct test_case {
        int32_t cx, cy, r;
        int64_t expected;
    };
    // Radius 3 has rows of 1, 5, 5, 7, 5, 5 and 1 pixels, 29 in all. Centred on the corner (0, 0),
    // it keeps 4 + 3 + 3 + 1 = 11.
    const test_case cases[] = {
        {32, 32, -1, 0}, {32, 32, 0, 1},  {32, 32, 1, 5},
        {32, 32, 2, 13}, {32, 32, 3, 29}, {0, 0, 3, 11},  // the quarter on the board
        {-2, 20, 3, 6},                                   // centre two columns left of the board
        {65, 20, 3, 6},                                   // two columns right of it
        {20, 65, 3, 6},                                   // two rows below it
        {20, -4, 3, 0},                                   // wholly above it
    };
    for (const test_case& c : cases) {
        const picture g = picture_make(64, 64);
        graphics_disc(g.get(), c.cx, c.cy, c.r, 0x00ff00);
        EXPECT_EQ(pixels_of(g, 0x00ff00), c.expected)
            << "centre (" << c.cx << ", " << c.cy << ") radius " << c.r;
    }
}

// Every pixel against the plain rule: inside when dx * dx + dy * dy <= r * r, clipped.
TEST(graphics_disc, matches_the_pixel_by_pixel_rule) {
    struct test_case {
        int32_t cx, cy, r;
    };
    // Radius 131 covers the whole board. Centre (40, -19) with radius 20 reaches only 13 pixels of
    // row 0 and one of row 1. Radii here must not be negative, since squaring would hide the sign.
    const test_case cases[] = {{40, 25, 20}, {40, 25, 131}, {0, 0, 17},    {-10, 25, 17},
                               {79, 49, 36}, {85, 25, 9},   {40, -19, 20}, {3, 4, 1}};
    const int32_t width = 80, height = 50;
    for (const test_case& c : cases) {
        const picture g = picture_make(width, height);
        graphics_disc(g.get(), c.cx, c.cy, c.r, 0x0000ff);
        for (int32_t y = 0; y < height; y++)
            for (int32_t x = 0; x < width; x++) {
                const int64_t dx = x - c.cx, dy = y - c.cy;
                const bool inside = dx * dx + dy * dy <= int64_t{c.r} * c.r;
                // ASSERT stops at the first wrong pixel instead of reporting up to 4000.
                ASSERT_EQ(pixel(g, x, y), inside ? 0x0000ffu : 0u)
                    << "centre (" << c.cx << ", " << c.cy << ") radius " << c.r << " at (" << x
                    << ", " << y << ")";
            }
    }
}

TEST(board_draw, background_food_and_cells_in_id_order) {
    const int32_t width = 60, height = 40;
    const world_ptr w = world_make(width, height, 3);
    const uint32_t blue = 0x0000ff, green = 0x00ff00, grey = 0x808080;
    world_put(w, 0, cell_at(20, 20, 5, blue));  // radius 17
    cell* gone = world_put(w, 1, cell_at(50, 5, 5, grey));
    // The dead cell keeps its place at id 1, between the two live ones.
    gone->alive = 0;
    world_put(w, 2, cell_at(30, 20, 5, green));
    for (auto [x, y] : {std::pair{1, 1}, {0, 0}, {59, 39}, {5, 20}, {50, 6}})
        food_at(w, x, y);
    food_refresh(w->board, 0, 1);  // as phase 2 leaves the food for drawing

    const picture g = picture_make(width, height);
    graphics_fill(g.get(), 0x123456);  // whatever was there before is covered
    board_draw(g.get(), w->board);

    struct probe {
        int32_t x, y;
        uint32_t expected;
        const char* what;
    };
    // Both live discs have radius 17. (25, 20) is 5 from either centre, so both cover it; (8, 20)
    // is 12 from blue's but 22 from green's.
    const probe probes[] = {
        {2, 2, 0xffffff, "background"},
        {1, 1, 0xff0000, "food"},
        {0, 0, 0xff0000, "food in a corner"},
        {59, 39, 0xff0000, "food in the far corner"},
        {5, 20, blue, "food under a live disc"},
        {50, 5, 0xffffff, "centre of a dead cell"},
        {50, 6, 0xff0000, "food under a dead cell"},
        {25, 20, green, "overlap: the higher id on top"},
        {8, 20, blue, "the lower id where it is alone"},
    };
    for (const probe& p : probes)
        EXPECT_EQ(pixel(g, p.x, p.y), p.expected) << p.what;
    EXPECT_EQ(pixels_of(g, grey), 0);
    // Five foods were placed, and the blue disc hides the one at (5, 20).
    EXPECT_EQ(pixels_of(g, 0xff0000), 4);
    // The later disc is whole; the earlier one shows only where the later does not cover it.
    int64_t green_nb = 0, blue_nb = 0;
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            const bool in_green = (x - 30) * (x - 30) + (y - 20) * (y - 20) <= 17 * 17;
            const bool in_blue = (x - 20) * (x - 20) + (y - 20) * (y - 20) <= 17 * 17;
            green_nb += in_green;
            blue_nb += in_blue && !in_green;
        }
    EXPECT_EQ(pixels_of(g, green), green_nb);
    EXPECT_EQ(pixels_of(g, blue), blue_nb);
}

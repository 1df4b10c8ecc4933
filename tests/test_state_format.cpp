/*
 * Checks the text form of a world's state and the binary PPM picture, both as bytes in a real
 * file. Writers run inside written(), which takes an output through find, open, write and commit
 * and hands back what the file then holds. The state text is compared with literal lines, then
 * parsed and compared with the world it came from. Parsing is also tried on texts spoiled in one
 * place, where the line number and the reason must both match. The food grid is held only as a
 * count and a hash, so the hash is tested by itself.
 */
#include "state_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "headless_run.h"
#include "output_file.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

// What write puts in a file, written as blobule-headless writes its outputs.
template <typename write_t>
std::string written(write_t write) {
    const runs::scratch s;
    const std::string path = s.path("out");
    std::string why;
    // The null case returns by hand because gtest's ASSERT macros need a function returning void.
    // The empty string then makes the caller's comparison fail too.
    output_file* f = output_file_find(path.c_str(), &why);
    EXPECT_NE(f, nullptr) << why;
    if (f == nullptr)
        return "";
    EXPECT_TRUE(output_file_open(f, false, &why)) << why;
    EXPECT_TRUE(write(f));
    size_t failed = 0;
    // The commit has to come before the read below: what is compared is the file at path after the
    // whole sequence. It takes an array of outputs, here of one.
    EXPECT_TRUE(output_files_commit(&f, 1, &failed));
    return runs::file_text(path);
}

// A small world of two workers, one of its cells dead and one beyond the board's corner.
world_ptr small_world() {
    // Values sit at edges on purpose: x = -7 and y = 20 lie outside the 16 by 9 board, food lies
    // in two opposite corners, and the seed 4000000000 exceeds a signed 32-bit integer. A format
    // that clamped positions, skipped dead cells or went through int32_t would show.
    world_ptr w = world_make(16, 9, 3, 2);
    world_put(w, 0, cell_at(3, 4, 5, 0x0000ff, 9));
    world_put(w, 1, cell_at(-7, 20, 9, 0xfedcba, 9))->direction = 8;
    world_put(w, 2, cell_at(15, 0, 6, 0x00ff00, 9))->alive = 0;
    food_at(w, 0, 0);
    food_at(w, 15, 8);
    food_at(w, 7, 3);
    *w->workers[0].seed = 4000000000u;
    *w->workers[1].seed = 17;
    return w;
}

}  // namespace

// The state as the runner writes it, line for line, and read back to the same world.
TEST(state_format, a_state_written_reads_back_as_the_world) {
    const world_ptr w = small_world();
    const std::string text = written([&](output_file* f) { return state_write(f, w.get(), 12); });
    int64_t full_nb = 0;
    char food[64];
    // The hash is computed here, not spelled out, and padded with zeros to 16 digits, the only
    // width the parser takes. This call also sets full_nb, which the next line checks.
    std::snprintf(food, sizeof food, "food 3 %016" PRIx64 "\n", food_hash(w->board, &full_nb));
    EXPECT_EQ(full_nb, 3);
    EXPECT_EQ(text, std::string("frames 12\n"
                                "worker 0 4000000000\n"
                                "worker 1 17\n"
                                "cell 0 1 3 4 0 5 17 255 9\n"
                                "cell 1 1 -7 20 8 9 22 16702650 9\n"
                                "cell 2 0 15 0 0 6 18 65280 9\n") +
                        food);

    world_state s;
    int64_t line_nb = 0;
    std::string why;
    ASSERT_TRUE(state_parse(text, &s, &line_nb, &why)) << "line " << line_nb << ": " << why;
    EXPECT_EQ(s.frames, 12);
    EXPECT_EQ(s.seeds, (std::vector<uint32_t>{4000000000u, 17}));
    // Stops the test on a wrong count, since the loop below indexes s.cells by id.
    ASSERT_EQ(s.cells.size(), 3u);
    for (int32_t id = 0; id < 3; id++)
        EXPECT_EQ(cell_fields(s.cells[id]), cell_fields(w->board->cells[id])) << "cell " << id;
    EXPECT_EQ(s.food_nb, 3);
    EXPECT_EQ(s.food_hash, food_hash(w->board, &full_nb));
}

// A food grid is known by its hash: any slot changed, or two slots swapped, changes it.
TEST(state_format, the_food_hash_tells_grids_apart) {
    const world_ptr w = world_make(16, 9, 1);
    int64_t full_nb = 0;
    const uint64_t empty = food_hash(w->board, &full_nb);
    EXPECT_EQ(full_nb, 0);
    food_at(w, 1, 0);
    const uint64_t one = food_hash(w->board, &full_nb);
    EXPECT_EQ(full_nb, 1);
    // Empties slot (1, 0) before filling (0, 1), so both grids hold one food and differ only in
    // where it lies. A hash of the count alone, or one treating x and y alike, would give the same
    // value twice.
    food_store(w->board, 1, 0, 0);
    food_at(w, 0, 1);
    const uint64_t other = food_hash(w->board, &full_nb);
    EXPECT_EQ(full_nb, 1);
    EXPECT_NE(empty, one);
    EXPECT_NE(one, other);
    EXPECT_NE(empty, other);
}

TEST(state_format, a_picture_is_a_binary_ppm_row_after_row) {
    const picture g(graphics_offscreen_init(2, 2));
    ASSERT_NE(g, nullptr);
    // Each pixel is 0xRRGGBB and is written as three bytes, red first: 0x123456 becomes 12 34 56.
    const uint32_t pixels[] = {0x123456, 0xffffff, 0x000000, 0xff0000};
    std::copy(std::begin(pixels), std::end(pixels), g->pixels);
    const std::string ppm = written([&](output_file* f) { return ppm_write(f, g.get()); });
    EXPECT_EQ(ppm_header(2, 2), "P6\n2 2\n255\n");
    // The length 12 (4 pixels of 3 bytes) is given because the black and red pixels hold zero
    // bytes, at which a plain literal would be cut.
    EXPECT_TRUE(ppm == ppm_header(2, 2) + std::string("\x12\x34\x56\xff\xff\xff\0\0\0\xff\0\0", 12))
        << "[" << ppm << "]";
}

// Every line in its place and every field within its type, or the line at fault is named.
TEST(state_format, a_state_out_of_place_is_refused_at_its_line) {
    // Joined in order, these pieces make a valid state of six lines: frames on 1, workers on 2 and
    // 3, cells on 4 and 5, food on 6. The line numbers expected below follow from that.
    const std::string frames = "frames 3\n", workers = "worker 0 7\nworker 1 8\n";
    const std::string cells = "cell 0 1 3 4 0 5 17 255 9\ncell 1 0 -7 20 8 9 22 16702650 9\n";
    const std::string food = "food 2 0123456789abcdef\n";
    struct test_case {
        const char* name;
        std::string text;
        // Counted from 1. A text that stops too soon is blamed on the line after its last: five
        // lines without food give 6, an empty text gives 1.
        int64_t line_nb;
        const char* why;  // a part of the reason
    };
    // Range cases use the first value that doesn't fit: 256 for a byte, 2147483648 (2^31) for a
    // signed 32-bit x, 4294967296 (2^32) for an unsigned seed.
    const test_case cases[] = {
        {"empty", "", 1, "ends early"},
        {"no food line", frames + workers + cells, 6, "ends early"},
        {"no worker", frames + cells + food, 2, "'worker"},
        {"no cell", frames + workers + food, 4, "'cell"},
        {"frames not first", workers + frames + cells + food, 1, "'frames"},
        {"negative frames", "frames -1\n" + workers + cells + food, 1, "out of range"},
        {"workers out of order", frames + "worker 1 7\nworker 0 8\n" + cells + food, 2,
         "workers out of order"},
        {"a generator state past 32 bits", frames + "worker 0 4294967296\n" + cells + food, 2,
         "out of range"},
        {"cells out of order", frames + workers + "cell 1 1 3 4 0 5 17 255 9\n" + food, 4,
         "cells out of order"},
        {"a cell short of a field", frames + workers + "cell 0 1 3 4 0 5 17 255\n" + food, 4,
         "9 fields"},
        {"a field that is no number", frames + workers + "cell 0 1 3 4 0 5 17 0xff 9\n" + food, 4,
         "whole number"},
        {"a sign alone", frames + workers + "cell 0 1 - 4 0 5 17 255 9\n" + food, 4,
         "whole number"},
        {"alive beyond a byte", frames + workers + "cell 0 256 3 4 0 5 17 255 9\n" + food, 4,
         "out of range"},
        {"x beyond 32 bits", frames + workers + "cell 0 1 2147483648 4 0 5 17 255 9\n" + food, 4,
         "out of range"},
        {"a worker among the cells", frames + workers + cells + "worker 2 9\n" + food, 6, "'food"},
        {"a short hash", frames + workers + cells + "food 2 0123456789abcde\n", 6, "16 hex"},
        {"a hash in capitals", frames + workers + cells + "food 2 0123456789ABCDEF\n", 6, "16 hex"},
        {"more after the food", frames + workers + cells + food + "food 2 0123456789abcdef\n", 7,
         "more after"},
        {"a blank line", frames + workers + "\n" + cells + food, 4, "'cell"},
    };
    for (const test_case& t : cases) {
        world_state s;
        int64_t line_nb = 0;
        std::string why;
        EXPECT_FALSE(state_parse(t.text, &s, &line_nb, &why)) << t.name;
        EXPECT_EQ(line_nb, t.line_nb) << t.name << ": " << why;
        // Line and reason are both checked, so a case can't pass by being refused for some other
        // fault.
        EXPECT_NE(why.find(t.why), std::string::npos) << t.name << ": " << why;
    }
    // The unspoiled pieces must parse, which shows that the refusals above come from each case's
    // change. The made-up hash is accepted, as the parser has no grid to compare it with.
    world_state s;
    int64_t line_nb = 0;
    std::string why;
    EXPECT_TRUE(state_parse(frames + workers + cells + food, &s, &line_nb, &why)) << why;
    EXPECT_EQ(s.food_hash, 0x0123456789abcdefu);
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cell.h"
#include "display.h"
#include "fixtures.h"
#include "graphics.h"
#include "headless_run.h"
#include "init.h"

extern char** environ;

using namespace blobule;
using namespace blobule::fixtures;
using namespace blobule::runs;

namespace {

const std::string usage =
    "\nblobule <width> <height> <seed> <initial_food> <prob_change_dir> <prob_resurrection> "
    "<prob_new_food> <freq> <workers> <cells>\n\nExample : blobule 800 450 0 0.001 0.01 0.05 0.1 "
    "30 4 10\n\n";

}  // namespace

TEST(headless, one_worker_repeats_itself_byte_for_byte) {
    const scratch s;
    const strings world = {"800", "450", "0", "0.001", "0.01", "0.05", "0.1", "30", "1", "10"};
    std::string state[2], ppm[2];
    for (int i = 0; i < 2; i++) {
        const std::string state_path = s.path(i == 0 ? "a.state" : "b.state");
        const std::string ppm_path = s.path(i == 0 ? "a.ppm" : "b.ppm");
        const outcome o =
            run(s, strings{"--frames", "200", "--state", state_path, "--ppm", ppm_path} + world);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        expect_summary(o, 200);
        state[i] = file_text(state_path);
        ppm[i] = file_text(ppm_path);
    }
    EXPECT_EQ(state[0], state[1]);
    EXPECT_TRUE(ppm[0] == ppm[1]) << "the two pictures differ";
    EXPECT_EQ(ppm[0].substr(0, ppm_header(800, 450).size()), ppm_header(800, 450));
    EXPECT_EQ(ppm[0].size(), ppm_header(800, 450).size() + 800 * 450 * 3);
    const dump d = dump_parse(state[0]);
    EXPECT_EQ(d.frames, 200);
    EXPECT_EQ(d.seeds.size(), 1u);
    EXPECT_EQ(d.cells.size(), 10u);
}

// With several workers the run depends on timing, but every record keeps its invariants.
TEST(headless, four_workers_keep_the_world_invariants) {
    const scratch s;
    const int32_t width = 200, height = 120, cells_nb = 40;
    const std::string state_path = s.path("run.state");
    const outcome o = run(s, {"--frames", "150", "--state", state_path, "200", "120", "7", "0.05",
                              "0.05", "0.5", "0.5", "30", "4", "40"});
    ASSERT_EQ(o.status, 0) << o.err;
    expect_summary(o, 150);
    const dump d = dump_parse(file_text(state_path));
    EXPECT_EQ(d.frames, 150);
    EXPECT_EQ(d.seeds.size(), 4u);
    ASSERT_EQ(d.cells.size(), size_t{cells_nb});
    for (int32_t id = 0; id < cells_nb; id++) {
        const cell& c = d.cells[id];
        EXPECT_EQ(c.id, id);
        EXPECT_LE(c.alive, 1);
        EXPECT_LE(c.direction, 8u) << "cell " << id;
        EXPECT_EQ(c.mass_cap, height) << "cell " << id;
        EXPECT_GE(c.mass, 5) << "cell " << id;
        EXPECT_LE(c.mass, c.mass_cap) << "cell " << id;
        EXPECT_EQ(c.radius, cell_radius(c.mass)) << "cell " << id;
        EXPECT_GE(c.color, 255u) << "cell " << id;
        EXPECT_LE(c.color, 16776960u) << "cell " << id;
    }
    EXPECT_GE(d.food_nb, 0);
    EXPECT_LE(d.food_nb, int64_t{width} * height);
}

// No frame: the dump and the picture are the world as set-up builds it from the same arguments.
TEST(headless, zero_frames_give_the_world_as_set_up) {
    const scratch s;
    const int32_t width = 64, height = 48, cells_nb = 7, workers_nb = 3;
    const std::string state_path = s.path("run.state"), ppm_path = s.path("run.ppm");
    const outcome o = run(s, {"--frames", "0", "--state", state_path, "--ppm", ppm_path, "64", "48",
                              "-5", "0.3", "0.5", "0.5", "0.5", "30", "3", "7"});
    ASSERT_EQ(o.status, 0) << o.err;
    expect_summary(o, 0);

    uint32_t seed = static_cast<uint32_t>(-5);
    const world w(workers_init(workers_nb, width, height, &seed, 30, cells_nb, 0.3, 0.5, 0.5, 0.5));
    const dump d = dump_parse(file_text(state_path));
    EXPECT_EQ(d.frames, 0);
    ASSERT_EQ(d.seeds.size(), size_t{workers_nb});
    for (int32_t i = 0; i < workers_nb; i++)
        EXPECT_EQ(d.seeds[i], *w[i].seed) << "worker " << i;
    ASSERT_EQ(d.cells.size(), size_t{cells_nb});
    for (int32_t id = 0; id < cells_nb; id++)
        EXPECT_EQ(cell_fields(d.cells[id]), cell_fields(w[0].board->cells[id])) << "cell " << id;
    int64_t full_nb;
    EXPECT_EQ(d.food_hash, food_hash(w[0].board, &full_nb));
    EXPECT_EQ(d.food_nb, full_nb);
    EXPECT_GT(full_nb, 0);

    graphics* g = graphics_offscreen_init(width, height);
    ASSERT_NE(g, nullptr);
    board_draw(g, w[0].board);
    std::string expected = ppm_header(width, height);
    for (int32_t i = 0; i < width * height; i++)
        for (int shift : {16, 8, 0})
            expected.push_back(static_cast<char>(g->pixels[i] >> shift & 0xff));
    graphics_offscreen_free(g);
    EXPECT_TRUE(file_text(ppm_path) == expected) << "the picture is not the board as set up";
}

TEST(headless, options_may_stand_anywhere) {
    const scratch s;
    const std::string first = s.path("first.state"), among = s.path("among.state");
    const outcome a = run(s, {"--frames", "3", "--state", first, "40", "30", "1", "0.1", "0.5",
                              "0.5", "0.5", "30", "1", "6"});
    const outcome b = run(s, {"40", "30", "--frames", "3", "1", "0.1", "0.5", "0.5", "0.5",
                              "--state", among, "30", "1", "6"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    expect_summary(b, 3);
    EXPECT_EQ(dump_parse(file_text(among)).frames, 3);
    EXPECT_EQ(file_text(first), file_text(among));
}

TEST(headless, bad_options_exit_with_status_two) {
    const strings world = {"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6"};
    const scratch s;
    const strings cases[] = {
        strings{"--bogus", "1"} + world,
        world + strings{"--frames"},
        strings{"--frames", "-1"} + world,
        strings{"--frames", "abc"} + world,
        strings{"--frames", "1.5"} + world,
        strings{"--frames", ""} + world,
        strings{"--state", "/nonexistent/dir/x"} + world,
        strings{"--ppm", "/nonexistent/dir/x"} + world,
    };
    for (const strings& args : cases) {
        const outcome o = run(s, args);
        EXPECT_EQ(o.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(o.out, "") << args[0] << " " << args[1];
        expect_one_line(o.err);
    }
}

TEST(headless, bad_positionals_exit_with_status_one) {
    struct test_case {
        strings args;
        std::string err;
    };
    const test_case cases[] = {
        {{}, usage},
        {{"--frames", "5"}, usage},
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1"}, usage},
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6", "7"}, usage},
        {{"15", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6"}, "Bad argument value\n"},
        {{"40", "30", "1", "0.1", "0.5", "0", "0.5", "30", "--frames", "2", "1", "6"},
         "Bad argument value\n"},
    };
    const scratch s;
    for (const test_case& c : cases) {
        const outcome o = run(s, c.args);
        EXPECT_EQ(o.status, 1) << c.args.size() << " arguments";
        EXPECT_EQ(o.err, c.err) << c.args.size() << " arguments";
        EXPECT_EQ(o.out, "");
    }
}

// Sizes that pass the command line but not memory end in set-up with one diagnostic.
TEST(headless, set_up_failures_name_module_function_and_condition) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The faults test forces these diagnostics in those builds instead.
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
    struct test_case {
        strings args;
        const char* function;
        const char* condition;
    };
    const test_case cases[] = {
        {{"1000000", "1000000", "0", "0", "0.5", "0.5", "0.5", "30", "1", "1"},
         "board_alloc",
         "board->foods[i] != NULL"},
        {{"16", "9", "0", "0", "0.5", "0.5", "0.5", "30", "1", "2000000000"},
         "board_alloc",
         "board->cells != NULL"},
        {{"16", "9", "0", "0", "0.5", "0.5", "0.5", "30", "2000000000", "2000000000"},
         "workers_init",
         "workers != NULL"},
    };
    const scratch s;
    for (const test_case& c : cases) {
        const outcome o = run(s, c.args, 512 * 1024);
        EXPECT_NE(o.status, 0) << c.condition;
        EXPECT_NE(o.status, -1) << c.condition << ": no normal exit";
        EXPECT_EQ(o.out, "") << c.condition;
        expect_one_line(o.err);
        // The module as a word of its own, not the tail of workers_init.
        EXPECT_TRUE(std::regex_search(o.err, std::regex("\\binit\\b"))) << o.err;
        for (const char* word : {c.function, c.condition})
            EXPECT_NE(o.err.find(word), std::string::npos) << "[" << o.err << "] lacks " << word;
    }
}

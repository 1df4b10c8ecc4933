#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "thread_limit.h"

extern char** environ;

using namespace blobule;
using namespace blobule::fixtures;
using namespace blobule::runs;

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
    const world_state d = dump_parse(state[0]);
    EXPECT_EQ(d.frames, 200);
    EXPECT_EQ(d.seeds.size(), 1u);
    EXPECT_EQ(d.cells.size(), 10u);
}

// Four workers on threads: every record keeps its invariants.
TEST(headless, four_workers_keep_the_world_invariants) {
    const scratch s;
    const int32_t width = 200, height = 120, cells_nb = 40;
    const std::string state_path = s.path("run.state");
    const outcome o = run(s, {"--frames", "150", "--state", state_path, "200", "120", "7", "0.05",
                              "0.05", "0.5", "0.5", "30", "4", "40"});
    ASSERT_EQ(o.status, 0) << o.err;
    expect_summary(o, 150);
    const world_state d = dump_parse(file_text(state_path));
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
    const world_ptr w(
        world_init(workers_nb, width, height, seed, 30, cells_nb, 0.3, 0.5, 0.5, 0.5));
    const world_state d = dump_parse(file_text(state_path));
    EXPECT_EQ(d.frames, 0);
    ASSERT_EQ(d.seeds.size(), size_t{workers_nb});
    for (int32_t i = 0; i < workers_nb; i++)
        EXPECT_EQ(d.seeds[i], *w->workers[i].seed) << "worker " << i;
    ASSERT_EQ(d.cells.size(), size_t{cells_nb});
    for (int32_t id = 0; id < cells_nb; id++)
        EXPECT_EQ(cell_fields(d.cells[id]), cell_fields(w->board->cells[id])) << "cell " << id;
    int64_t full_nb;
    EXPECT_EQ(d.food_hash, food_hash(w->board, &full_nb));
    EXPECT_EQ(d.food_nb, full_nb);
    EXPECT_GT(full_nb, 0);

    graphics* g = graphics_offscreen_init(width, height);
    ASSERT_NE(g, nullptr);
    board_draw(g, w->board);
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
        strings{"--save", "/nonexistent/dir/x"} + world,
        strings{"--save", s.path("same"), "--state", s.path("same")} + world,
        strings{"--save-every", "5"} + world,
        strings{"--save-every", "0", "--save", s.path("w")} + world,
        strings{"--save-every", "3", "--save", "/dev/null"} + world,
        strings{"--reseed", "1"} + world,
        strings{"--reseed", "4294967296", "--resume", s.path("w")},
        strings{"--resume", s.path("missing")},
        strings{"--threads", "0"} + world,
        strings{"--threads", "3"} + world,
        strings{"--threads", "-1"} + world,
        strings{"--threads", "two"} + world,
        strings{"--threads", "1", "--threads", "1"} + world,
    };
    for (const strings& args : cases) {
        const outcome o = run(s, args);
        EXPECT_EQ(o.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(o.out, "") << args[0] << " " << args[1];
        expect_one_line(o.err);
    }
}

// blobule's reading of the ten, with messages of the program's own that name what is wrong.
TEST(headless, bad_positionals_exit_with_status_one) {
    struct test_case {
        strings args;
        std::string err;
    };
    const std::string help = "usage: blobule-headless [options] <width>";
    const std::string count =
        " arguments for the world, which takes all ten in their order, or parameters by name "
        "(see --help)\n";
    const test_case cases[] = {
        {{}, help},
        {{"--frames", "5"}, help},
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1"}, "blobule-headless: 9" + count},
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6", "7"},
         "blobule-headless: 11" + count},
        {{"15", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6"},
         "blobule-headless: width must be at least 16, not 15\n"},
        {{"40", "30", "1", "0.1", "0.5", "0", "0.5", "30", "--frames", "2", "1", "6"},
         "blobule-headless: prob_resurrection must be above 0, not 0\n"},
        // Read as blobule reads it: 0x10 is 0.
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "0x10", "1", "6"},
         "blobule-headless: freq must be at least 1, not 0x10\n"},
        {{"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "7", "6"},
         "blobule-headless: cells must be at least workers, 7, not 6\n"},
    };
    const scratch s;
    for (const test_case& c : cases) {
        const outcome o = run(s, c.args);
        EXPECT_EQ(o.status, 1) << c.args.size() << " arguments";
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << c.args.size() << " arguments";
        EXPECT_EQ(o.out, "");
    }
}

// A name left out takes the example world's value: the world by name is the world by position.
TEST(headless, the_world_by_name_is_the_world_by_position) {
    const scratch s;
    const std::string by_position = s.path("position.state"), by_name = s.path("name.state");
    const outcome a = run(s, {"--frames", "20", "--state", by_position, "200", "450", "3", "0.001",
                              "0.01", "0.2", "0.1", "30", "1", "10"});
    const outcome b = run(s, {"--frames", "20", "--width", "200", "--seed", "3",
                              "--prob-resurrection", "0.2", "--state", by_name, "--workers", "1"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(file_text(by_position), file_text(by_name));
    // Another value by name is another world.
    const std::string other = s.path("other.state");
    ASSERT_EQ(run(s, {"--frames", "20", "--width", "200", "--seed", "4", "--prob_resurrection",
                      "0.2", "--state", other, "--workers", "1"})
                  .status,
              0);
    EXPECT_NE(file_text(by_name), file_text(other));
}

TEST(headless, the_world_by_name_is_refused_with_what_was_wrong) {
    const scratch s;
    const std::string saved = s.path("w");
    ASSERT_EQ(run(s, {"--frames", "2", "--save", saved, "--width", "64", "--height", "48", "--seed",
                      "3", "--workers", "2"})
                  .status,
              0);
    const strings world = {"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6"};
    struct test_case {
        strings args;
        int status;
        std::string err;  // after the program's name
    };
    const test_case cases[] = {
        {strings{"--seed", "3"} + world, 2,
         "the world is given both by position and by name (--seed): give it one way"},
        {world + strings{"--prob-new-food", "0.5"}, 2,
         "the world is given both by position and by name (--prob-new-food): give it one way"},
        {{"--seed", "3", "--seed", "4"}, 2, "option --seed is given twice"},
        {{"--prob_new_food", "0.5", "--prob-new-food", "0.5"},
         2,
         "prob_new_food is given twice, as --prob_new_food and --prob-new-food"},
        {{"--sed", "3"}, 2, "unknown option --sed"},
        {{"--prob_new-food", "3"}, 1, "prob_new_food must be above 0 and at most 1, not 3"},
        {{"--Width", "800"}, 2, "unknown option --Width"},
        {{"--frames", "1", "--seed"}, 2, "option --seed needs a value"},
        {{"--prob_new_food", "0"}, 1, "prob_new_food must be above 0 and at most 1, not 0"},
        {{"--height", "8"}, 1, "height must be at least 9, not 8"},
        {{"--width", "800px"}, 1, "width must be a whole number at least 16, not 800px"},
        {{"--width", ""}, 1, "width must be a whole number at least 16, not "},
        {{"--initial_food", "1.5x"}, 1, "initial_food must be a number from 0 to 1, not 1.5x"},
        {{"--seed", "4294967296"},
         1,
         "seed must be a whole number from -2147483648 to 4294967295, not 4294967296"},
        {{"--freq", "2147483648"},
         1,
         "freq must be a whole number at least 1 and at most 2147483647, not 2147483648"},
        // The rule between two names, one of them left out.
        {{"--workers", "20"}, 1, "cells must be at least workers, 20, not 10"},
        // Named with a saved world, they must be its own.
        {{"--resume", saved, "--seed", "9"},
         2,
         "--resume " + saved + ": seed is 9 here but 3 in the saved world"},
        {{"--resume", saved, "--workers", "99"}, 1, "cells must be at least workers, 99, not 10"},
        {{"--resume", saved, "--seed", "3", "--seed", "3"}, 2, "option --seed is given twice"},
    };
    for (const test_case& c : cases) {
        const outcome o = run(s, c.args);
        std::string name;
        for (const std::string& arg : c.args)
            name += arg + " ";
        EXPECT_EQ(o.status, c.status) << name;
        EXPECT_EQ(o.err, "blobule-headless: " + c.err + "\n") << name;
        EXPECT_EQ(o.out, "") << name;
    }
    // Those named that are the saved ones go on from it.
    const outcome o = run(s, {"--resume", saved, "--frames", "3", "--height", "48", "--seed", "3"});
    EXPECT_EQ(o.status, 0) << o.err;
    expect_summary(o, 3);
}

// The options with a line each, every parameter with its range and default, and an example
// that runs; on stdout, with status 0, wherever --help stands.
TEST(headless, help_tells_every_option_and_parameter) {
    const scratch s;
    const launch in_scratch{"cd '" + s.dir + "'"};
    const outcome o = run(s, {"--frames", "3", "--help", "--bogus"}, in_scratch);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    for (const char* option : {"--frames N ", "--state FILE ", "--ppm FILE ", "--stats FILE ",
                               "--video FILE ", "--trace FILE ", "--save FILE ", "--save-every K ",
                               "--reseed S ", "--resume FILE ", "--help "})
        EXPECT_NE(o.out.find(std::string("\n  ") + option), std::string::npos) << option;
    const std::regex parameter_lines[] = {
        std::regex("\n  width +at least 16 +800 +board width"),
        std::regex("\n  height +at least 9 +450 "),
        std::regex("\n  seed +any +0 "),
        std::regex("\n  initial_food +from 0 to 1 +0\\.001 "),
        std::regex("\n  prob_change_dir +above 0 and at most 1 +0\\.01 "),
        std::regex("\n  prob_resurrection +above 0 +0\\.05 "),
        std::regex("\n  prob_new_food +above 0 and at most 1 +0\\.1 "),
        std::regex("\n  freq +at least 1 +30 "),
        std::regex("\n  workers +at least 1 +4 "),
        std::regex("\n  cells +at least workers +10 "),
    };
    for (const std::regex& line : parameter_lines)
        EXPECT_TRUE(std::regex_search(o.out, line)) << o.out;
    const std::string example = "\nExample:\n  blobule-headless ";
    const size_t at = o.out.find(example);
    ASSERT_NE(at, std::string::npos) << o.out;
    std::istringstream words(o.out.substr(at + example.size()));
    strings args;
    for (std::string word; words >> word;)
        args.push_back(word);
    const outcome ran = run(s, args, in_scratch);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(file_text(s.path("run.csv")), "");

    launch full;
    full.stdout_to = launch::to_full;
    const outcome unwritten = run(s, {"--help"}, full);
    EXPECT_EQ(unwritten.status, 2);
    EXPECT_EQ(unwritten.err,
              "blobule-headless: --help: the standard output: No space left on device\n");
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
        const outcome o = run(s, c.args, address_space_limit(512 * 1024));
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

// Workers past the cores: the threads of those whose shares others run end at once, on stacks
// that take next to nothing, so that thousands of them fit in a few gigabytes of address space;
// past what the machine allows, the thread's failure names the limit on a second line.
TEST(headless, thousands_of_workers_run_and_a_thread_limit_is_named) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit, "
                    "and its threads are counted";
#endif
    const int64_t maps_max = [] {
        std::ifstream in("/proc/sys/vm/max_map_count");
        int64_t n = 0;
        in >> n;
        return n;
    }();
    struct test_case {
        int32_t workers_nb;
        long limit_kb;
        const char* limit;  // named on the second line, or null for a run that completes
    };
    const test_case cases[] = {
        {20000, 8000000, nullptr},
        {20000, 1000000, "ulimit -v"},
        // Two memory maps a thread's stack.
        {100000, 8000000, 2 * int64_t{100000} > maps_max ? "vm.max_map_count" : nullptr},
    };
    const scratch s;
    for (const test_case& c : cases) {
        const std::string what =
            std::to_string(c.workers_nb) + " workers under ulimit -v " + std::to_string(c.limit_kb);
        const std::string w = std::to_string(c.workers_nb);
        const std::string state = s.path("run.state");
        const outcome o = run(s,
                              strings{"--frames", "2", "--state", state, "800", "450", "0", "0",
                                      "0.01", "0.05", "0.1", "30", w, w},
                              address_space_limit(c.limit_kb));
        if (c.limit == nullptr) {
            EXPECT_EQ(o.status, 0) << what << ": " << o.err;
            EXPECT_EQ(dump_parse(file_text(state)).seeds.size(), static_cast<size_t>(c.workers_nb))
                << what;
            continue;
        }
        EXPECT_EQ(o.status, 1) << what;
        const std::regex lines("pthread_create workers failed!\nthe thread of worker [0-9]+ of " +
                               w +
                               " could not be started \\(Resource temporarily "
                               "unavailable\\): [^\n]*" +
                               c.limit + "[^\n]*\n");
        EXPECT_TRUE(std::regex_match(o.err, lines)) << what << ": [" << o.err << "]";
    }
}

// A user's limit on tasks is named only when the user's tasks come near it: a thread refused for
// another reason, under the usual limit of tens of thousands, is not blamed on it. Root is not
// held to the limit, so a child of root's takes another user first.
TEST(thread_limit, the_users_limit_is_named_when_nearly_reached) {
    rlimit had;
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &had), 0);
    const auto named_under = [](rlim_t limit) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t child = fork();
        if (child == 0) {
            const rlimit tasks{limit, limit};
            if (setrlimit(RLIMIT_NPROC, &tasks) != 0 ||
                (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)))
                _exit(2);
            const std::string why = thread_limit_reached(8 << 20);
            _exit(write(out[1], why.data(), why.size()) == static_cast<ssize_t>(why.size()) ? 0
                                                                                            : 1);
        }
        close(out[1]);
        std::string why;
        char buffer[512];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            why.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0) << "the child could not take the limit " << limit;
        return why;
    };
    // The child alone is a task of the user's, so a limit of one is reached.
    const std::string one = named_under(1);
    EXPECT_NE(one.find("(ulimit -u)"), std::string::npos) << one;
    const rlim_t usual = std::min<rlim_t>(1 << 20, had.rlim_max);
    const std::string far = named_under(usual);
    EXPECT_EQ(far.find("ulimit -u"), std::string::npos) << far;
}

// Output files: each is written beside its target and takes its place only once the run and
// every output are complete.
namespace {

const strings small_world = {"64", "36", "1", "0.01", "0.01", "0.05", "0.1", "30", "2", "10"};

void text_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The outputs of an earlier run, in a directory of their own: a run that fails must leave
// them as they are, with nothing beside them.
struct kept_outputs {
    std::string dir, state, ppm, stats, video;

    explicit kept_outputs(const scratch& s, const char* name = "outputs")
        : dir(s.path(name)),
          state(dir + "/run.state"),
          ppm(dir + "/run.ppm"),
          stats(dir + "/run.csv"),
          video(dir + "/run.mkv") {
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        text_write(state, "state of an earlier run\n");
        text_write(ppm, "picture of an earlier run\n");
        text_write(stats, "figures of an earlier run\n");
        text_write(video, "video of an earlier run\n");
    }

    strings options() const { return {"--state", state, "--ppm", ppm}; }
    // With the figures and the video as well.
    strings all_options() const { return options() + strings{"--stats", stats, "--video", video}; }
};

void expect_untouched(const kept_outputs& k, const std::string& what) {
    EXPECT_EQ(file_text(k.state), "state of an earlier run\n") << what;
    EXPECT_TRUE(file_text(k.ppm) == "picture of an earlier run\n") << what << ": picture replaced";
    EXPECT_EQ(file_text(k.stats), "figures of an earlier run\n") << what;
    EXPECT_TRUE(file_text(k.video) == "video of an earlier run\n") << what << ": video replaced";
    EXPECT_EQ(directory_entries(k.dir), (strings{"run.csv", "run.mkv", "run.ppm", "run.state"}))
        << what;
}

mode_t file_mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace

TEST(headless_outputs, a_standard_output_that_cannot_be_written_fails_the_run) {
    const struct {
        const char* what;
        decltype(launch::stdout_to) stdout_to;
        const char* reason;
    } cases[] = {
        {"a full device", launch::to_full, "No space left on device"},
        {"a closed descriptor", launch::closed, "Bad file descriptor"},
    };
    const scratch s;
    for (const auto& c : cases) {
        const kept_outputs k(s, c.what);
        const outcome o = run(s, strings{"--frames", "10"} + k.options() + small_world,
                              launch{.stdout_to = c.stdout_to});
        EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_EQ(o.err, std::string("blobule-headless: cannot write the standard output: ") +
                             c.reason + "\n");
        expect_untouched(k, c.what);
    }
}

TEST(headless_outputs, two_outputs_naming_one_file_are_refused) {
    const scratch s;
    const std::string dir = s.path("outputs");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    text_write(dir + "/x", "earlier\n");
    ASSERT_EQ(link((dir + "/x").c_str(), (dir + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("x", (dir + "/soft").c_str()), 0);
    const strings entries = {"hard", "soft", "sub", "x"};
    ASSERT_EQ(directory_entries(dir), entries);

    const struct {
        std::string state, ppm;
    } cases[] = {
        {"/x", "/x"},    {"/x", "/./x"},  {"/x", "//x"},      {"/x", "/sub/../x"},
        {"/hard", "/x"}, {"/x", "/soft"}, {"/new", "/./new"}, {"/new", "/sub/../new"},
    };
    for (const auto& c : cases) {
        const outcome o =
            run(s, strings{"--state", dir + c.state, "--ppm", dir + c.ppm} + small_world);
        EXPECT_EQ(o.status, 2) << c.state << " " << c.ppm << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.state << " " << c.ppm;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find("name the same file"), std::string::npos) << o.err;
        EXPECT_EQ(file_text(dir + "/x"), "earlier\n") << c.state << " " << c.ppm;
        EXPECT_EQ(directory_entries(dir), entries) << c.state << " " << c.ppm;
    }
}

TEST(headless_outputs, failures_leave_the_outputs_as_they_were) {
    const strings bad_width = {"15", "36", "1", "0.01", "0.01", "0.05", "0.1", "30", "2", "10"};
    const strings too_large = {"1000000", "1000000", "0", "0", "0.5", "0.5", "0.5", "30", "1", "1"};
    const strings large_picture = {"800",  "450", "0",  "0.001", "0.01",
                                   "0.05", "0.1", "30", "1",     "10"};
    const scratch s;
    const struct {
        const char* what;
        strings options;  // after the kept outputs', so a later --ppm wins
        strings world;
        launch l;
        int status;
    } cases[] =
    { {"a bad option", {"--frames", "abc"}, small_world, {}, 2},
      {"a bad argument", {}, bad_width, {}, 1},
      {"an output in a missing directory", {"--ppm", s.path("missing/x.ppm")}, small_world, {}, 2},
      {"an output that is a directory", {"--ppm", s.path("")}, small_world, {}, 2},
      // The picture (1 MB) passes the file size limit, the state does not.
      {"a write error", {}, large_picture, {"trap '' XFSZ && ulimit -f 64"}, 2},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      {"a set-up failure", {}, too_large, address_space_limit(512 * 1024), 1},
#endif
    };
    for (const auto& c : cases) {
        const kept_outputs k(s, c.what);
        const outcome o = run(s, k.options() + c.options + c.world, c.l);
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        expect_one_line(o.err);
        expect_untouched(k, c.what);
    }
}

TEST(headless_outputs, a_signal_leaves_the_outputs_as_they_were) {
    const scratch s;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const kept_outputs k(s, strsignal(signal));
        const outcome o = run(s, strings{"--frames", "100000000"} + k.options() + small_world,
                              launch{.signals = {signal}, .signal_dir = k.dir});
        EXPECT_EQ(o.signal, signal) << strsignal(signal) << ": status " << o.status;
        EXPECT_EQ(o.err, "") << strsignal(signal);
        expect_untouched(k, strsignal(signal));
    }
}

// As under nohup: the run goes on through the ignored signal, and the next one ends it.
TEST(headless_outputs, a_signal_ignored_at_the_start_stays_ignored) {
    const scratch s;
    const kept_outputs k(s);
    const outcome o =
        run(s, strings{"--frames", "100000000"} + k.options() + small_world,
            launch{.shell = "trap '' HUP", .signals = {SIGHUP, SIGTERM}, .signal_dir = k.dir});
    EXPECT_EQ(o.signal, SIGTERM) << "status " << o.status;
    expect_untouched(k, "SIGHUP ignored, then SIGTERM");
}

TEST(headless_outputs, a_complete_run_replaces_its_outputs) {
    const scratch s;
    const kept_outputs k(s);
    ASSERT_EQ(chmod(k.state.c_str(), 0640), 0);
    ASSERT_EQ(symlink("run.ppm", (k.dir + "/link.ppm").c_str()), 0);
    const std::string fresh = k.dir + "/fresh.state";
    const outcome o =
        run(s, strings{"--frames", "3", "--state", k.state, "--ppm", k.dir + "/link.ppm"} +
                   small_world);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    expect_summary(o, 3);
    EXPECT_EQ(dump_parse(file_text(k.state)).frames, 3);
    EXPECT_EQ(file_mode(k.state), 0640u) << "a replaced file keeps its permissions";
    // Through the link, the file it names is replaced, and the link stays.
    struct stat st;
    ASSERT_EQ(lstat((k.dir + "/link.ppm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(file_text(k.ppm), file_text(k.dir + "/link.ppm"));
    EXPECT_EQ(file_text(k.ppm).substr(0, ppm_header(64, 36).size()), ppm_header(64, 36));

    const outcome again = run(s, strings{"--frames", "3", "--state", fresh} + small_world);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(dump_parse(file_text(fresh)).frames, 3);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(file_mode(fresh), 0666 & ~mask) << "a new file has the usual mode";
    EXPECT_EQ(directory_entries(k.dir),
              (strings{"fresh.state", "link.ppm", "run.csv", "run.mkv", "run.ppm", "run.state"}));
}

// A pipe cannot be replaced: it is written as it stands.
TEST(headless_outputs, an_output_that_is_not_a_regular_file_is_written_directly) {
    const scratch s;
    const std::string fifo = s.path("state.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Open before the run, so that the run's open does not wait; the state fits the pipe.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const outcome o = run(s, strings{"--frames", "3", "--state", fifo} + small_world);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(reader);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(dump_parse(text).frames, 3);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(directory_entries(s.dir), (strings{"state.fifo", "stderr", "stdout"}));
}

// 64 workers whose cells all overlap, under an address-space limit that their allocations
// exhaust in the first frame: several fail at once, and one line alone is written. The events
// take about 500 MB whatever the cores; the limit leaves set-up room on many cores, each running
// thread's stack and malloc arena taking their share of it.
TEST(headless_outputs, threads_running_out_of_memory_at_once_write_one_line) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
    const strings crowd = {"16", "9", "1", "0.01", "0.01", "0.05", "0.1", "30", "64", "20000"};
    const scratch s;
    for (int i = 0; i < 10; i++) {
        const kept_outputs k(s, std::to_string(i).c_str());
        const outcome o = run(s, strings{"--frames", "1"} + k.options() + crowd,
                              launch{.shell = "ulimit -s 8192 && ulimit -v 400000"});
        EXPECT_EQ(o.status, 1) << "run " << i;
        EXPECT_EQ(o.err, "queue: batch_push_eats: check failed: block != NULL\n") << "run " << i;
        expect_untouched(k, "run " + std::to_string(i));
    }
}

TEST(headless_outputs, the_figures_and_the_video_share_no_file_with_another_output) {
    const scratch s;
    const kept_outputs k(s);
    ASSERT_EQ(link(k.video.c_str(), (k.dir + "/hard.mkv").c_str()), 0);
    const std::string same = "name the same file";
    const struct {
        strings options;
        std::string said;
    } cases[] = {
        {{"--stats", k.state, "--state", k.state}, same},
        {{"--ppm", k.dir + "/new.mkv", "--video", k.dir + "/new.mkv"}, same},
        {{"--video", k.video, "--stats", k.dir + "/./run.mkv"}, same},
        // The directory "new" does not exist, so the second path cannot be opened at all.
        {{"--stats", k.dir + "/new.csv", "--state", k.dir + "/new/../new.csv"},
         "directory " + k.dir + "/new/..: No such file or directory"},
        {{"--video", k.dir + "/hard.mkv", "--stats", k.video}, same},
    };
    for (const auto& c : cases) {
        const std::string what = c.options[0] + " " + c.options[1] + " " + c.options[2];
        const outcome o = run(s, strings{"--frames", "3"} + c.options + small_world);
        EXPECT_EQ(o.status, 2) << what << ": " << o.err;
        EXPECT_EQ(o.out, "") << what;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(file_text(k.video), "video of an earlier run\n") << what;
        EXPECT_EQ(directory_entries(k.dir),
                  (strings{"hard.mkv", "run.csv", "run.mkv", "run.ppm", "run.state"}))
            << what;
    }
}

TEST(headless_outputs, a_complete_run_replaces_the_figures_and_the_video_too) {
    const scratch s;
    const kept_outputs k(s);
    const outcome o = run(s, strings{"--frames", "5"} + k.all_options() + small_world);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(dump_parse(file_text(k.state)).frames, 5);
    EXPECT_EQ(file_text(k.ppm).substr(0, ppm_header(64, 36).size()), ppm_header(64, 36));
    const std::string stats = file_text(k.stats);
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 6) << stats;
    EXPECT_EQ(file_text(k.video).substr(0, 4), "\x1a\x45\xdf\xa3") << "not a Matroska file";
    EXPECT_EQ(directory_entries(k.dir), (strings{"run.csv", "run.mkv", "run.ppm", "run.state"}));
}

// A signal once the encoder is writing its temporary: the encoder is stopped and reaped before
// the temporaries go, so that it can neither leave one behind nor outlive the run. This
// process takes in orphans meanwhile, so an encoder left running would turn up as its child.
TEST(headless_outputs, a_signal_during_a_video_leaves_the_outputs_as_they_were) {
    const scratch s;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const kept_outputs k(s, strsignal(signal));
        // Far more than the figures of the frames the video holds by then.
        const off_t video_started = 256 * 1024;
        const outcome o =
            run(s, strings{"--frames", "100000000"} + k.all_options() + small_world,
                launch{.signals = {signal}, .signal_dir = k.dir, .signal_bytes = video_started});
        EXPECT_EQ(o.signal, signal) << strsignal(signal) << ": status " << o.status;
        EXPECT_EQ(o.err, "") << strsignal(signal);
        expect_untouched(k, strsignal(signal));
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << strsignal(signal) << ": encoder left";
        EXPECT_EQ(errno, ECHILD) << strsignal(signal);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Before, during and after the run: an encoder that cannot start, a fatal failure while it
// runs, a finished video whose run then fails on its standard output.
TEST(headless_outputs, failures_leave_the_figures_and_the_video_as_they_were) {
    const scratch s;
    ASSERT_EQ(mkdir(s.path("empty").c_str(), 0755), 0);
    const strings too_large = {"1000000", "1000000", "0", "0", "0.5", "0.5", "0.5", "30", "1", "1"};
    const struct {
        const char* what;
        strings world;
        launch l;
        int status;
        const char* said;  // in the one line on stderr
    } cases[] = {
        {"no encoder", small_world, {.env = {"PATH=" + s.path("empty")}}, 2, "ffmpeg"},
        {"a full standard output",
         small_world,
         {.stdout_to = launch::to_full},
         2,
         "the standard output"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        {"a set-up failure", too_large, address_space_limit(2 * 1024 * 1024), 1, "check failed"},
#endif
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& c : cases) {
        const kept_outputs k(s, c.what);
        const outcome o = run(s, strings{"--frames", "10"} + k.all_options() + c.world, c.l);
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        expect_untouched(k, c.what);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what << ": encoder left";
        EXPECT_EQ(errno, ECHILD) << c.what;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Outputs that reach a standard stream: one on the standard output is written through it, as
// the shell set it up (appending, into a pipe), never renamed over, and the runner's line
// leaves it to that output alone; one on the standard error, where the messages go, is refused.
TEST(headless_outputs, an_output_on_a_standard_stream) {
    const strings one_worker = {"64", "36", "1", "0.01", "0.01", "0.05", "0.5", "30", "1", "3"};
    const scratch s;
    // The same outputs of the same run, written to files, for comparison.
    const outcome plain = run(s, strings{"--frames", "4", "--state", s.path("plain.state"), "--ppm",
                                         s.path("plain.ppm"), "--stats", s.path("plain.csv")} +
                                     one_worker);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string state = file_text(s.path("plain.state")),
                      ppm = file_text(s.path("plain.ppm")), csv = file_text(s.path("plain.csv"));
    const std::string earlier = "log of earlier runs\n";
    ASSERT_EQ(symlink("/dev/stdout", s.path("stdout.mkv").c_str()), 0);
    ASSERT_EQ(symlink("/dev/stdout", s.path("stdout.mp4").c_str()), 0);
    const struct {
        const char* what;
        strings options;
        decltype(launch::stdout_to) stdout_to;
        int status;
        std::string out;  // what stdout then holds, after what it held before
        const char* said;
    } cases[] = {
        {"the state on /dev/stdout, added to a log",
         {"--state", "/dev/stdout"},
         launch::to_end_of_file,
         0,
         state,
         ""},
        {"the state by the name of the file stdout adds to",
         {"--state", s.path("stdout")},
         launch::to_end_of_file,
         0,
         state,
         ""},
        {"the picture on /dev/stdout into a file",
         {"--ppm", "/dev/stdout"},
         launch::to_file,
         0,
         ppm,
         ""},
        {"the figures on /dev/stdout into a pipe",
         {"--stats", "/dev/stdout"},
         launch::to_pipe,
         0,
         csv,
         ""},
        {"the figures on /proc/self/fd/1 into a pipe",
         {"--stats", "/proc/self/fd/1"},
         launch::to_pipe,
         0,
         csv,
         ""},
        {"the figures on /dev/stderr",
         {"--stats", "/dev/stderr"},
         launch::to_file,
         2,
         "",
         "it is the standard error"},
        {"the state by the name of the file stderr writes",
         {"--state", s.path("stderr")},
         launch::to_file,
         2,
         "",
         "it is the standard error"},
        {"an .mp4 video on stdout",
         {"--video", s.path("stdout.mp4")},
         launch::to_pipe,
         2,
         "",
         "an .mp4 video goes to a file that it replaces"},
    };
    for (const auto& c : cases) {
        text_write(s.path("stdout"), earlier);
        struct stat before;
        ASSERT_EQ(stat(s.path("stdout").c_str(), &before), 0);
        const outcome o = run(s, strings{"--frames", "4"} + c.options + one_worker,
                              launch{.stdout_to = c.stdout_to});
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        const std::string expected = (c.stdout_to == launch::to_end_of_file ? earlier : "") + c.out;
        EXPECT_TRUE(o.out == expected) << c.what << ": stdout [" << o.out.substr(0, 200) << "]";
        if (*c.said == '\0') {
            EXPECT_EQ(o.err, "") << c.what;
        } else {
            expect_one_line(o.err);
            EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        }
        // Written through, not renamed over: the very file the shell opened.
        struct stat after;
        ASSERT_EQ(stat(s.path("stdout").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    }
    // A Matroska video is a stream, and goes through a pipe as well.
    const outcome o = run(s, strings{"--frames", "4", "--video", s.path("stdout.mkv")} + one_worker,
                          launch{.stdout_to = launch::to_pipe});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.substr(0, 4), "\x1a\x45\xdf\xa3") << "not a Matroska stream";
}

// Whatever would keep one output from being written or replaced is found before the run: it
// is refused with one line saying why, and nothing is written anywhere.
TEST(headless_outputs, a_run_that_cannot_complete_every_output_is_refused_before_it_starts) {
    const scratch s;
    const kept_outputs k(s);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", s.path("fifo.mp4").c_str()), 0);
    ASSERT_EQ(symlink("loop", s.path("loop").c_str()), 0);
    const std::string too_long = k.dir + "/" + std::string(252, 'n') + ".csv";
    auto world_at = [](const char* freq) {
        return strings{"64", "36", "1", "0.01", "0.01", "0.05", "0.5", freq, "1", "3"};
    };
    const struct {
        const char* what;
        strings args;  // after the kept outputs' state and picture
        const char* said;
    } cases[] = {
        {"an option given twice", strings{"--state", s.path("other.state")} + small_world,
         "option --state is given twice"},
        {"a name too long beside the others", strings{"--stats", too_long} + small_world,
         "File name too long"},
        {"a link that leads to itself", strings{"--stats", s.path("loop")} + small_world,
         "Too many levels of symbolic links"},
        {"a .mkv video past a thousand frames a second",
         strings{"--video", k.video} + world_at("1001"), "keeps at most 1000 frames/s apart"},
        {"an .mp4 video past a million frames a second",
         strings{"--video", k.dir + "/run.mp4"} + world_at("1000001"),
         "keeps at most 1000000 frames/s apart"},
        {"an .mp4 video into a pipe", strings{"--video", s.path("fifo.mp4")} + small_world,
         "an .mp4 video goes to a file that it replaces"},
        {"more frames than a run can count",
         strings{"--frames", "9223372036854775808"} + small_world,
         "--frames takes a whole number from 0 to 9223372036854775807, not 9223372036854775808"},
    };
    for (const auto& c : cases) {
        const outcome o = run(s, k.options() + c.args);
        EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.what;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        expect_untouched(k, c.what);
        EXPECT_EQ(directory_entries(s.dir),
                  (strings{"fifo", "fifo.mp4", "loop", "outputs", "stderr", "stdout"}))
            << c.what;
    }
}

// A directory that may not be written, holding a file that may: the message names the
// directory and the reason. Root may write anywhere, so the run is made as another user.
TEST(headless_outputs, a_directory_that_may_not_be_written_is_named_as_the_reason) {
    const scratch s;
    const kept_outputs k(s);
    ASSERT_EQ(chmod(k.state.c_str(), 0666), 0);
    launch l;
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
        l.shell = "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\"";
    } else {
        ASSERT_EQ(chmod(k.dir.c_str(), 0555), 0);
    }
    const outcome o = run(s, strings{"--state", k.state} + small_world, l);
    chmod(k.dir.c_str(), 0755);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "blobule-headless: cannot write " + k.state + ": cannot create a file in " +
                         k.dir + ": Permission denied\n");
    expect_untouched(k, "a directory that may not be written");
}

// One directory or file seen at two places through bind mounts is one file, whether it exists
// yet or not; a file that is itself mounted cannot be renamed over, and is refused up front.
TEST(headless_outputs, bind_mounts_are_seen_through) {
    if (!mount_namespace_enter())
        GTEST_SKIP() << "needs a mount namespace";
    const scratch s;
    const kept_outputs k(s);
    const std::string seen = s.path("seen"), file = s.path("file.state");
    ASSERT_EQ(mkdir(seen.c_str(), 0755), 0);
    text_write(file, "mounted\n");
    ASSERT_EQ(mount(k.dir.c_str(), seen.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(file.c_str(), k.state.c_str(), nullptr, MS_BIND, nullptr), 0);
    const struct {
        const char* what;
        strings options;
        const char* said;
    } cases[] = {
        {"an existing file", {"--ppm", k.ppm, "--stats", seen + "/run.ppm"}, "name the same file"},
        {"a new file",
         {"--ppm", k.dir + "/new.ppm", "--stats", seen + "/new.ppm"},
         "name the same file"},
        {"a file mounted over a target", {"--state", k.state}, "it is a mount point"},
    };
    for (const auto& c : cases) {
        const outcome o = run(s, c.options + small_world);
        EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(file_text(k.state), "mounted\n") << c.what;
    }
    umount2(k.state.c_str(), MNT_DETACH);
    umount2(seen.c_str(), MNT_DETACH);
    expect_untouched(k, "bind mounts");
}

// A file system that fills up during the run: the output whose write failed is the one named,
// with the reason, and so is every other failure; no target is replaced.
TEST(headless_outputs, a_full_disk_is_blamed_on_the_output_that_filled_it) {
    if (!mount_namespace_enter())
        GTEST_SKIP() << "needs a mount namespace";
    const scratch s;
    const std::string small = s.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("blobule", small.c_str(), "tmpfs", 0, "size=256k"), 0);
    const kept_outputs k(s, "small/outputs");
    const outcome o = run(s, strings{"--frames", "100000"} + k.all_options() + small_world);
    EXPECT_EQ(o.status, 2) << o.err;
    // The figures, a row a frame, fill the disk; the state is written after the run, if at all.
    EXPECT_NE(o.err.find("cannot write " + k.stats + ": No space left on device\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find(k.state), std::string::npos) << o.err;
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find(": No space left on device"), std::string::npos)
            << "a line without its reason: " << line;
    expect_untouched(k, "a full disk");
    umount2(small.c_str(), MNT_DETACH);
}

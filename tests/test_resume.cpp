// Saved worlds through blobule-headless: --save, --resume, --reseed and --save-every.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "headless_run.h"
#include "main.h"
#include "saved_world.h"

using namespace blobule;
using namespace blobule::fixtures;
using namespace blobule::runs;

namespace {

// What a run wrote, every file of it.
struct written {
    std::string state, ppm, stats;
};

written run_files(const scratch& s, const strings& args) {
    const std::string state = s.path("run.state"), ppm = s.path("run.ppm");
    const std::string stats = s.path("run.csv");
    const outcome o = run(s, strings{"--state", state, "--ppm", ppm, "--stats", stats} + args);
    EXPECT_EQ(o.status, 0) << o.err;
    return {file_text(state), file_text(ppm), file_text(stats)};
}

// The rows of a stats file from its n-th on (from 1), without the header.
std::string rows_from(const std::string& stats, int64_t n) {
    size_t at = stats.find('\n') + 1;
    for (int64_t i = 1; i < n && at != std::string::npos; i++)
        at = stats.find('\n', at) + 1;
    return stats.substr(at);
}

saved_world saved_read(const std::string& path) {
    saved_world w;
    std::string why;
    EXPECT_TRUE(saved_world_read(path.c_str(), &w, &why)) << path << ": " << why;
    return w;
}

// Whether name is the hidden name a commit gives an output w beside it: ".w." and six letters
// or digits.
bool hidden_name_of_w(const std::string& name) {
    if (name.size() != 9 || name.rfind(".w.", 0) != 0)
        return false;
    for (size_t i = 3; i < name.size(); i++)
        if (!isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

}  // namespace

// With any number of workers, a run saved after any frame and resumed gives every file of the
// run made straight, the stats rows numbered on from the saved frame.
TEST(differential, a_run_split_by_a_saved_world_is_the_straight_run) {
    const struct {
        const char* name;
        strings world;
        int64_t frames_nb;
        std::vector<int64_t> splits;
    } cases[] = {
        {"4K",
         {"3840", "2160", "11", "0.01", "0.01", "1", "0.5", "30", "1", "3000"},
         12,
         {0, 1, 7}},
        {"odd size",
         {"1001", "503", "3", "0.02", "0.01", "0.05", "0.5", "30", "1", "300"},
         60,
         {0, 1, 29, 59}},
        {"smallest board, crowded",
         {"16", "9", "4", "0.2", "1.0", "3.0", "1.0", "30", "1", "60"},
         50,
         {0, 1, 25}},
        {"4K, 8 workers",
         {"3840", "2160", "11", "0.01", "0.01", "1", "0.5", "30", "8", "3000"},
         8,
         {1, 3}},
        {"food-heavy, 5 workers",
         {"1001", "503", "5", "0.05", "0.02", "0.3", "0.6", "30", "5", "800"},
         40,
         {0, 1, 17}},
    };
    for (const auto& c : cases) {
        const scratch s;
        const written straight =
            run_files(s, strings{"--frames", std::to_string(c.frames_nb)} + c.world);
        for (const int64_t split : c.splits) {
            SCOPED_TRACE(std::string(c.name) + ", split after frame " + std::to_string(split));
            const std::string saved = s.path("split.world");
            const outcome first =
                run(s, strings{"--frames", std::to_string(split), "--save", saved} + c.world);
            ASSERT_EQ(first.status, 0) << first.err;
            const written resumed =
                run_files(s, {"--resume", saved, "--frames", std::to_string(c.frames_nb - split)});
            EXPECT_EQ(resumed.state, straight.state);
            EXPECT_TRUE(resumed.ppm == straight.ppm) << "the pictures differ";
            const std::string header = straight.stats.substr(0, straight.stats.find('\n') + 1);
            EXPECT_EQ(resumed.stats, header + rows_from(straight.stats, split + 1));
        }
    }
}

// A resumed run starts from exactly the world saved: saved again at once, it is the same file,
// and its state is the saving run's.
TEST(resume, a_world_resumed_is_the_world_saved) {
    const scratch s;
    const strings world = {"640", "360", "2", "0.05", "0.05", "0.5", "0.5", "30", "4", "400"};
    const std::string a = s.path("a.world"), b = s.path("b.world");
    const std::string a_state = s.path("a.state"), b_state = s.path("b.state");
    const outcome saving =
        run(s, strings{"--frames", "40", "--save", a, "--state", a_state} + world);
    ASSERT_EQ(saving.status, 0) << saving.err;
    const outcome resumed =
        run(s, {"--resume", a, "--frames", "0", "--save", b, "--state", b_state});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(file_text(a) == file_text(b)) << "the saves differ";
    EXPECT_EQ(file_text(a_state), file_text(b_state));
    EXPECT_EQ(dump_parse(file_text(b_state)).frames, 40);
    // The arguments, when given, are the saved ones: the run goes on.
    const outcome again = run(s, strings{"--resume", a, "--frames", "5", "--save", b} + world);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(saved_read(b).frames, 45);
}

// Given arguments that differ from the saved ones are refused, naming the first that does.
TEST(resume, other_arguments_than_the_saved_ones_are_refused) {
    const scratch s;
    const std::string saved = s.path("w"), state = s.path("state");
    const strings world = {"200", "100", "7", "0.1", "0.01", "0.05", "0.5", "30", "2", "20"};
    ASSERT_EQ(run(s, strings{"--frames", "3", "--save", saved} + world).status, 0);
    const struct {
        strings world;
        int status;
        std::string err;
    } cases[] = {
        {{"200", "100", "8", "0.1", "0.01", "0.05", "0.5", "30", "3", "20"},
         2,
         "blobule-headless: --resume " + saved + ": seed is 8 here but 7 in the saved world\n"},
        {{"200", "100", "7", "0.1", "0.01", "0.05", "0.25", "30", "2", "20"},
         2,
         "blobule-headless: --resume " + saved +
             ": prob_new_food is 0.25 here but 0.5 in the saved world\n"},
        // Checked as blobule checks them first.
        {{"15", "100", "7", "0.1", "0.01", "0.05", "0.5", "30", "2", "20"},
         1,
         "blobule-headless: width must be at least 16, not 15\n"},
        {{"200", "100", "7"},
         1,
         "blobule-headless: 3 arguments for the world, which takes all ten in their order, or "
         "parameters by name (see --help)\n"},
    };
    for (const auto& c : cases) {
        const outcome o = run(s, strings{"--resume", saved, "--state", state} + c.world);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(access(state.c_str(), F_OK), 0) << "a state was written";
    }
}

// A bad saved world: its message, status 2, and no output made.
TEST(resume, a_bad_saved_world_is_refused_and_nothing_is_written) {
    const scratch s;
    const std::string good = s.path("good"), state = s.path("state"), save = s.path("save");
    ASSERT_EQ(run(s, {"--frames", "2", "--save", good, "64", "32", "1", "0.1", "0.1", "0.5", "0.5",
                      "30", "1", "4"})
                  .status,
              0);
    const std::string bytes = file_text(good);
    const auto file_make = [&](const char* name, const std::string& text) {
        std::ofstream(s.path(name), std::ios::binary) << text;
        return s.path(name);
    };
    std::string flipped = bytes;
    flipped[100] ^= 4;
    const std::string fifo = s.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, reason;
    } cases[] = {
        {file_make("cut", bytes.substr(0, bytes.size() - 9)), "it is cut short"},
        {file_make("flipped", flipped), "the file is damaged"},
        {file_make("state", "frames 2\n"), "it is not a saved world"},
        {fifo, "it is not a regular file"},
        {"/dev/zero", "it is not a regular file"},
        {s.dir, "it is a directory"},
    };
    for (const auto& c : cases) {
        const std::string before = file_text(state);
        const outcome o = run(s, {"--resume", c.path, "--state", state, "--save", save});
        EXPECT_EQ(o.status, 2) << c.path;
        EXPECT_EQ(o.err.rfind("blobule-headless: --resume " + c.path + ": ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        expect_one_line(o.err);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(file_text(state), before) << c.path;
        EXPECT_NE(access(save.c_str(), F_OK), 0) << c.path;
        const outcome described = run(s, {"--resume", c.path, "--describe"});
        EXPECT_EQ(described.status, 2) << c.path;
        EXPECT_EQ(described.err, o.err);
        EXPECT_EQ(described.out, "");
    }
}

// --describe tells a saved world's ten arguments as a command line gives them, each number
// reading back as the one saved (a probability that needs all 17 digits, the largest seed),
// then its frames; given back by position, they are the saved world's own.
TEST(resume, describe_tells_the_arguments_a_world_was_saved_from) {
    const scratch s;
    const std::string saved = s.path("w");
    const struct {
        strings world;
        const char* frames;
    } cases[] = {
        {{"800", "450", "0", "0.001", "0.01", "0.05", "0.1", "30", "4", "10"}, "0"},
        {{"64", "32", "4294967295", "0.30000000000000004", "1e-05", "7.5", "1", "1", "3", "9"},
         "13"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(s, strings{"--frames", c.frames, "--save", saved} + c.world).status, 0);
        const outcome o = run(s, {"--resume", saved, "--describe"});
        EXPECT_EQ(o.status, 0) << o.err;
        std::string line;
        for (const std::string& word : c.world)
            line += (line.empty() ? "" : " ") + word;
        EXPECT_EQ(o.out, line + "\n" + c.frames + "\n");
        EXPECT_EQ(o.err, "");
        strings described;
        std::istringstream words(o.out.substr(0, o.out.find('\n')));
        for (std::string w; words >> w;)
            described.push_back(w);
        const outcome back = run(s, strings{"--resume", saved, "--frames", "0"} + described);
        EXPECT_EQ(back.status, 0) << back.err;
    }
    // Without a world to tell, or beside a file it would leave unwritten: refused.
    const struct {
        strings args;
        std::string err;
    } refusals[] = {
        {{"--describe", "64", "32", "1", "0.1", "0.1", "0.5", "0.5", "30", "1", "4"},
         "blobule-headless: --describe needs --resume FILE\n"},
        {{"--resume", saved, "--describe", "--state", s.path("state")},
         "blobule-headless: --describe writes no file, not " + s.path("state") + "\n"},
    };
    for (const auto& r : refusals) {
        const outcome o = run(s, r.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, r.err);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(access(s.path("state").c_str(), F_OK), 0);
    }
}

// A branch: the workers' generators drawn anew from the reseed, as documented; the same reseed
// gives the same future, another one another.
TEST(resume, a_reseed_branches_the_world) {
    const scratch s;
    const std::string warm = s.path("warm");
    ASSERT_EQ(run(s, {"--frames", "20", "--save", warm, "300", "200", "5", "0.05", "0.05", "0.5",
                      "0.5", "30", "3", "60"})
                  .status,
              0);
    const std::string branched = s.path("branched"), state = s.path("state");
    ASSERT_EQ(run(s, {"--resume", warm, "--reseed", "7", "--frames", "0", "--save", branched,
                      "--state", state})
                  .status,
              0);
    const saved_world before = saved_read(warm), after = saved_read(branched);
    EXPECT_EQ(after.seeds,
              (std::vector<uint32_t>{reseed_value(7, 0), reseed_value(7, 1), reseed_value(7, 2)}));
    ASSERT_EQ(after.cells.size(), before.cells.size());
    for (size_t id = 0; id < before.cells.size(); id++)
        EXPECT_EQ(cell_fields(after.cells[id]), cell_fields(before.cells[id])) << "cell " << id;
    EXPECT_EQ(after.food, before.food);
    EXPECT_EQ(after.frames, 20);

    // With one worker or several, the future depends on the reseed alone.
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(std::string(workers) + " workers");
        const std::string one = s.path("one");
        ASSERT_EQ(run(s, {"--frames", "20", "--save", one, "300", "200", "5", "0.05", "0.05", "0.5",
                          "0.5", "30", workers, "60"})
                      .status,
                  0);
        std::string futures[3];
        const char* reseeds[3] = {"7", "7", "8"};
        for (int i = 0; i < 3; i++)
            futures[i] =
                run_files(s, {"--resume", one, "--reseed", reseeds[i], "--frames", "30"}).state;
        EXPECT_EQ(futures[0], futures[1]);
        EXPECT_NE(futures[0], futures[2]);
    }
}

// Each checkpoint is the whole world of its frame, put in place alone: a run that ends without
// its final commit leaves the last one, which is the world a run of that many frames saves.
TEST(resume, a_checkpoint_is_the_world_of_its_frame) {
    const scratch s;
    const strings world = {"401", "203", "3", "0.02", "0.01", "0.05", "0.5", "30", "1", "300"};
    const std::string straight = s.path("straight"), checkpointed = s.path("checkpointed");
    ASSERT_EQ(run(s, strings{"--frames", "30", "--save", straight} + world).status, 0);
    launch full;
    full.stdout_to = launch::to_full;
    const std::string state = s.path("state");
    const outcome o = run(
        s,
        strings{"--frames", "35", "--save", checkpointed, "--save-every", "10", "--state", state} +
            world,
        full);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(file_text(checkpointed) == file_text(straight)) << "not the world of frame 30";
    EXPECT_NE(access(state.c_str(), F_OK), 0) << "the state was written";

    // Resumed and checkpointed again, on the straight run's schedule.
    ASSERT_EQ(run(s, {"--resume", straight, "--frames", "5", "--save", checkpointed, "--save-every",
                      "10"})
                  .status,
              0);
    EXPECT_EQ(saved_read(checkpointed).frames, 35);
}

// A checkpoint that cannot be written ends the run, and nothing is replaced.
TEST(resume, a_checkpoint_that_fails_ends_the_run) {
    const scratch s;
    const std::string save = s.path("save"), state = s.path("state");
    // Past 4 KB (dash counts 512-byte blocks): the save of this world is some 15 KB.
    const outcome o =
        run(s,
            {"--frames", "100000", "--save", save, "--save-every", "5", "--state", state, "401",
             "203", "3", "0.02", "0.01", "0.05", "0.5", "30", "1", "300"},
            launch{"ulimit -f 8"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "blobule-headless: cannot write " + save + ": File too large\n");
    EXPECT_EQ(o.out, "");
    EXPECT_NE(access(save.c_str(), F_OK), 0);
    EXPECT_NE(access(state.c_str(), F_OK), 0);
}

// SIGKILL at any moment leaves the last checkpoint complete. Inside the commit it may also
// leave one hidden file beside it, itself a whole checkpoint: the new one linked but not yet
// swapped in, or the old one swapped out but not yet removed. The kill comes a while after the
// first checkpoint, however slowly a loaded machine starts the run.
TEST(resume, a_killed_run_leaves_its_last_checkpoint_whole) {
    for (const char* delay : {"0", "0.2", "0.5"}) {
        SCOPED_TRACE(delay);
        const scratch s;
        const std::string dir = s.path("out"), save = dir + "/w";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const outcome o = run(s,
                              {"--frames", "100000000", "--save", save, "--save-every", "7", "200",
                               "120", "9", "0.1", "0.05", "0.5", "0.5", "30", "2", "60"},
                              launch{"(until [ -e " + save + " ]; do sleep 0.01; done; sleep " +
                                     delay + "; kill -KILL $$) & true"});
        EXPECT_EQ(o.signal, SIGKILL);
        const saved_world w = saved_read(save);
        EXPECT_GT(w.frames, 0);
        EXPECT_EQ(w.frames % 7, 0);
        const strings entries = directory_entries(dir);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), "w");
        EXPECT_LE(entries.size(), 2u) << "more than one file beside the checkpoint";
        if (entries.size() == 2) {
            EXPECT_TRUE(hidden_name_of_w(entries[0])) << entries[0];
            const saved_world other = saved_read(dir + "/" + entries[0]);
            EXPECT_EQ(std::abs(other.frames - w.frames), 7) << entries[0];
        }
        EXPECT_EQ(run(s, {"--resume", save, "--frames", "3"}).status, 0);
    }
}

// No output reaches the world it goes on from, by its name, a symbolic link or a hard link: the
// run is refused before it starts, naming both, and the world is left whole. The result's line
// and a save written in place are outputs too.
TEST(resume, no_output_reaches_the_world_resumed) {
    const scratch s;
    const std::string dir = s.path("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const strings world = {"64", "36", "1", "0.01", "0.01", "0.05", "0.1", "30", "1", "10"};
    // An .mkv name, that --video takes it; the others read it as well as any other name.
    const std::string saved = dir + "/w.mkv";
    ASSERT_EQ(run(s, strings{"--frames", "2", "--save", saved} + world).status, 0);
    const std::string bytes = file_text(saved);
    ASSERT_EQ(symlink("w.mkv", (dir + "/soft.mkv").c_str()), 0);
    ASSERT_EQ(link(saved.c_str(), (dir + "/hard.mkv").c_str()), 0);
    const strings entries = directory_entries(dir);
    for (const char* option : {"--state", "--ppm", "--stats", "--video", "--trace"})
        for (const char* name : {"w.mkv", "soft.mkv", "hard.mkv", "./sub/../w.mkv"}) {
            SCOPED_TRACE(std::string(option) + " " + name);
            ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
            const std::string target = dir + "/" + name;
            const outcome o = run(s, {"--resume", saved, "--frames", "1", option, target});
            EXPECT_EQ(o.status, 2) << o.err;
            EXPECT_EQ(o.err, "blobule-headless: --resume " + saved + " and " + option + " " +
                                 target + " name the same file\n");
            EXPECT_EQ(o.out, "");
            EXPECT_TRUE(file_text(saved) == bytes) << "the saved world changed";
            ASSERT_EQ(rmdir((dir + "/sub").c_str()), 0);
            EXPECT_EQ(directory_entries(dir), entries);
        }
    // Written through a descriptor or the standard output, a save goes into the world in place;
    // the standard output is the world here, as by >>, but for the first case.
    const struct {
        const char* what;
        strings options;
        launch l;
        std::string said;
    } in_place[] = {
        {"a save through a descriptor",
         {"--save", "/dev/fd/3"},
         {.shell = "exec 3>>" + saved, .stdout_to = launch::to_pipe},
         "--save /dev/fd/3"},
        {"a save on the standard output",
         {"--save", "/dev/stdout"},
         {.stdout_to = launch::to_end_of_file},
         "--save /dev/stdout"},
        {"the result's line", {}, {.stdout_to = launch::to_end_of_file}, "the standard output"},
    };
    const std::string on_stdout = s.path("stdout");
    ASSERT_EQ(unlink(on_stdout.c_str()), 0);
    ASSERT_EQ(link(saved.c_str(), on_stdout.c_str()), 0);
    for (const auto& c : in_place) {
        const outcome o = run(s, strings{"--resume", saved, "--frames", "1"} + c.options, c.l);
        EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
        EXPECT_EQ(o.err, "blobule-headless: --resume " + saved + " and " + c.said +
                             " name the same file\n")
            << c.what;
        EXPECT_TRUE(file_text(saved) == bytes) << c.what << ": the saved world changed";
    }
}

// A save that replaces the world it goes on from is how a run checkpoints over its own save, by
// any name that reaches it.
TEST(resume, a_save_may_replace_the_world_resumed) {
    const scratch s;
    const strings world = {"64", "36", "1", "0.01", "0.01", "0.05", "0.1", "30", "1", "10"};
    const std::string saved = s.path("w"), soft = s.path("soft");
    ASSERT_EQ(run(s, strings{"--frames", "2", "--save", saved} + world).status, 0);
    ASSERT_EQ(symlink("w", soft.c_str()), 0);
    const outcome same = run(s, {"--resume", saved, "--frames", "3", "--save", saved});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(saved_read(saved).frames, 5);
    const outcome linked =
        run(s, {"--resume", soft, "--frames", "4", "--save", saved, "--save-every", "2"});
    ASSERT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(saved_read(saved).frames, 9);
    EXPECT_EQ(directory_entries(s.dir), (strings{"soft", "stderr", "stdout", "w"}));
}

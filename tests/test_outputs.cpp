// Whole runs of blobule-headless with its outputs for watching a run: the figures of every
// frame, the video, the progress line, and the plot and sweep scripts built on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "display.h"
#include "frame.h"
#include "graphics.h"
#include "headless_run.h"
#include "output_file.h"
#include "video.h"

using namespace blobule;
using namespace blobule::runs;

namespace {

const std::string stats_header =
    "frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned";

// Reads a --stats file; fails the test on a header or a row out of place.
std::vector<frame_stats> stats_parse(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, stats_header);
    std::vector<frame_stats> rows;
    while (std::getline(lines, line)) {
        frame_stats s;
        char end;
        const int read_nb =
            std::sscanf(line.c_str(),
                        "%" SCNd64 ",%" SCNd64 ",%" SCNd64 ",%" SCNd64 ",%" SCNd64 ",%" SCNd64
                        ",%" SCNd64 ",%" SCNd64 ",%" SCNd64 "%c",
                        &s.frame, &s.alive, &s.mass_total, &s.mass_max, &s.food, &s.eaten,
                        &s.resurrected, &s.food_eaten, &s.food_spawned, &end);
        EXPECT_EQ(read_nb, 9) << "row [" << line << "]";
        rows.push_back(s);
    }
    return rows;
}

// What a row says of the cells and the food, and the same from a state dump.
auto world_figures(const frame_stats& s) {
    return std::tuple(s.alive, s.mass_total, s.mass_max, s.food);
}

auto world_figures(const world_state& d) {
    int64_t alive = 0, mass_total = 0, mass_max = 0;
    for (const cell& c : d.cells)
        if (c.alive) {
            alive++;
            mass_total += c.mass;
            mass_max = std::max<int64_t>(mass_max, c.mass);
        }
    return std::tuple(alive, mass_total, mass_max, d.food_nb);
}

world_state state_after(const scratch& s, const strings& world, int64_t frames) {
    const std::string path = s.path("after.state");
    const outcome o = run(s, strings{"--frames", std::to_string(frames), "--state", path} + world);
    EXPECT_EQ(o.status, 0) << o.err;
    return dump_parse(file_text(path));
}

std::string ppm_after(const scratch& s, const strings& world, int64_t frames) {
    const std::string path = s.path("after.ppm");
    const outcome o = run(s, strings{"--frames", std::to_string(frames), "--ppm", path} + world);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string ppm = file_text(path);
    return ppm.substr(
        std::min(ppm.size(), ppm_header(std::stoi(world[0]), std::stoi(world[1])).size()));
}

// Runs a program found on PATH, as the scripts and ffmpeg are.
outcome tool_run(const scratch& s, const strings& args, const strings& env_changes = {}) {
    return program_run(s, strings{"/usr/bin/env"} + args, {.env = env_changes});
}

std::string script(const char* name) {
    return std::string(BLOBULE_SOURCE_DIR) + "/scripts/" + name;
}

void file_write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A world where, within a hundred frames, cells feed, food appears, cells eat and come back.
const strings lively = {"320", "200", "3", "0.1", "0.05", "0.2", "0.9", "30", "1", "60"};

}  // namespace

// A run is fixed by its arguments, so row k must be the state after k frames, and the food moves
// from row to row by exactly what phase 1 filled and cleared.
TEST(stats, rows_agree_with_the_state_after_each_frame) {
    const scratch s;
    const int64_t frames = 120;
    const std::string stats_path = s.path("run.csv");
    const outcome o = run(s, strings{"--frames", "120", "--stats", stats_path} + lively);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    expect_summary(o, frames);
    const std::vector<frame_stats> rows = stats_parse(file_text(stats_path));
    ASSERT_EQ(rows.size(), size_t{frames});

    for (int64_t k : {1, 2, 45, 120})
        EXPECT_EQ(world_figures(rows[k - 1]), world_figures(state_after(s, lively, k)))
            << "frame " << k;

    frame_stats before{};
    const world_state set_up = state_after(s, lively, 0);
    before.alive = std::get<0>(world_figures(set_up));
    before.food = set_up.food_nb;
    frame_stats sums{};
    for (const frame_stats& row : rows) {
        EXPECT_EQ(row.frame, before.frame + 1);
        EXPECT_EQ(row.food - before.food, row.food_spawned - row.food_eaten)
            << "frame " << row.frame;
        // Each event kills one cell at most, and at least one dies when there is an event.
        const int64_t died = before.alive + row.resurrected - row.alive;
        EXPECT_LE(died, row.eaten) << "frame " << row.frame;
        EXPECT_EQ(died > 0, row.eaten > 0) << "frame " << row.frame;
        sums.eaten += row.eaten;
        sums.resurrected += row.resurrected;
        sums.food_eaten += row.food_eaten;
        sums.food_spawned += row.food_spawned;
        before = row;
    }
    // The world is lively enough for every rule above to have been put to the test.
    for (int64_t sum : {sums.eaten, sums.resurrected, sums.food_eaten, sums.food_spawned})
        EXPECT_GT(sum, 0);
}

// Several workers count what the workers one after another do: the food moves by exactly the
// counts, and a team of one, which runs the shares in turn on the grid itself, writes the same
// figures and state as a team of a thread a worker.
TEST(stats, exact_with_four_workers) {
    const scratch s;
    strings world = lively;
    world[8] = "4";
    std::string stats[2], states[2];
    const char* threads[2] = {"1", "5"};
    for (int i = 0; i < 2; i++) {
        const std::string stats_path = s.path("run.csv"), state_path = s.path("run.state");
        const outcome o = run(s, strings{"--frames", "150", "--threads", threads[i], "--stats",
                                         stats_path, "--state", state_path} +
                                     world);
        ASSERT_EQ(o.status, 0) << o.err;
        stats[i] = file_text(stats_path);
        states[i] = file_text(state_path);
    }
    EXPECT_EQ(stats[1], stats[0]);
    EXPECT_EQ(states[1], states[0]);
    const std::vector<frame_stats> rows = stats_parse(stats[1]);
    ASSERT_EQ(rows.size(), 150u);
    EXPECT_EQ(world_figures(rows.back()), world_figures(dump_parse(states[1])));
    int64_t food = state_after(s, world, 0).food_nb;
    for (const frame_stats& row : rows) {
        EXPECT_EQ(row.food - food, row.food_spawned - row.food_eaten) << "frame " << row.frame;
        food = row.food;
    }
}

TEST(stats, no_frame_gives_the_header_alone) {
    const scratch s;
    const std::string stats_path = s.path("run.csv");
    const outcome o = run(s, strings{"--frames", "0", "--stats", stats_path} + lively);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(file_text(stats_path), stats_header + "\n");
}

// --figures lists the columns a --stats file has, in its order, each with what it holds; it
// takes nothing beside it, and a standard output that cannot take the list fails.
TEST(stats, figures_lists_the_columns) {
    const scratch s;
    const outcome listed = run(s, {"--figures"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    std::istringstream lines(listed.out);
    std::string line, names;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_GT(line.size(), tab + 1) << line;
        names += (names.empty() ? "" : ",") + line.substr(0, tab);
    }
    EXPECT_EQ(names, stats_header);
    const std::string stats_path = s.path("run.csv");
    ASSERT_EQ(run(s, strings{"--frames", "2", "--stats", stats_path} + lively).status, 0);
    EXPECT_EQ(file_text(stats_path).substr(0, names.size() + 1), names + "\n");

    for (const strings& args :
         {strings{"--figures", "--frames", "3"}, strings{"--figures"} + lively,
          strings{"--stats", stats_path, "--figures"}}) {
        const outcome o = run(s, args);
        EXPECT_EQ(o.status, 2) << args[1];
        EXPECT_EQ(o.err, "blobule-headless: --figures takes nothing beside it\n");
        EXPECT_EQ(o.out, "");
    }
    const outcome full = run(s, {"--figures"}, {.stdout_to = launch::to_full});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err,
              "blobule-headless: --figures: the standard output: No space left on device\n");
}

// Lossless video: every decoded frame is the picture --ppm writes after that frame. An odd
// board size checks that rows are not padded on the way.
TEST(video, mkv_frames_decode_to_the_pictures_byte_for_byte) {
    const scratch s;
    const strings world = {"81", "45", "5", "0.2", "0.1", "0.3", "0.5", "25", "1", "12"};
    const size_t frame_bytes = 81 * 45 * 3;
    const std::string video_path = s.path("run.mkv"), decoded = s.path("decoded.rgb");
    const outcome o = run(s, strings{"--frames", "30", "--video", video_path} + world);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    expect_summary(o, 30);
    const outcome d = tool_run(s, {"ffmpeg", "-v", "error", "-i", video_path, "-f", "rawvideo",
                                   "-pix_fmt", "rgb24", "-y", decoded});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string frames = file_text(decoded);
    ASSERT_EQ(frames.size(), 30 * frame_bytes);
    for (int64_t k : {1, 17, 30})
        EXPECT_TRUE(frames.substr((k - 1) * frame_bytes, frame_bytes) == ppm_after(s, world, k))
            << "frame " << k << " differs from its picture";

    const outcome probe = tool_run(
        s, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,pix_fmt,r_frame_rate",
            "-of", "default=noprint_wrappers=1", video_path});
    EXPECT_EQ(probe.out, "codec_name=ffv1\npix_fmt=bgr0\nr_frame_rate=25/1\n");
}

// H.264 in yuv420p needs even sides: an odd board gains a line, and every frame is there.
TEST(video, mp4_is_h264_yuv420p_at_freq) {
    const scratch s;
    const strings world = {"81", "45", "5", "0.2", "0.1", "0.3", "0.5", "25", "1", "12"};
    const std::string video_path = s.path("run.mp4");
    const outcome o = run(s, strings{"--frames", "30", "--video", video_path} + world);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const outcome probe =
        tool_run(s, {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                     "stream=codec_name,width,height,pix_fmt,r_frame_rate,nb_read_frames", "-of",
                     "default=noprint_wrappers=1", video_path});
    EXPECT_EQ(probe.out,
              "codec_name=h264\nwidth=82\nheight=46\npix_fmt=yuv420p\nr_frame_rate=25/1\n"
              "nb_read_frames=30\n");
}

// No frame: the video is one frame, the world as set up, as the picture is. Each format is a
// file that a player opens.
TEST(video, no_frame_gives_one_frame_of_the_world_as_set_up) {
    const strings world = {"81", "45", "5", "0.2", "0.1", "0.3", "0.5", "25", "1", "12"};
    for (const char* name : {"run.mkv", "run.mp4"}) {
        const scratch s;
        const std::string video_path = s.path(name), ppm_path = s.path("run.ppm");
        file_write(video_path, "video of an earlier run\n");
        const outcome o =
            run(s, strings{"--frames", "0", "--video", video_path, "--ppm", ppm_path} + world);
        ASSERT_EQ(o.status, 0) << name << ": " << o.err;
        const outcome probe =
            tool_run(s, {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                         "stream=nb_read_frames", "-of", "default=noprint_wrappers=1", video_path});
        EXPECT_EQ(probe.status, 0) << name << ": " << probe.err;
        EXPECT_EQ(probe.out, "nb_read_frames=1\n") << name;
        if (std::string(name) == "run.mkv") {
            const std::string decoded = s.path("decoded.rgb");
            const outcome d = tool_run(s, {"ffmpeg", "-v", "error", "-i", video_path, "-f",
                                           "rawvideo", "-pix_fmt", "rgb24", "-y", decoded});
            ASSERT_EQ(d.status, 0) << d.err;
            const std::string ppm = file_text(ppm_path);
            EXPECT_TRUE(file_text(decoded) == ppm.substr(ppm_header(81, 45).size()))
                << "the frame is not the world as set up";
        }
    }
}

// An encoder that stops taking frames, or never ends once it has them all, is stopped when its
// time is up, counted from the frame offered or from the last frame handed over, with all it
// started; the message says so, rather than how it was then killed. This process takes in
// orphans meanwhile, so that it sees the encoder's child end.
TEST(video, an_encoder_out_of_time_is_stopped_with_its_whole_group) {
    struct test_case {
        const char* name;
        const char* encoder;  // after it has started a child and written its pid
        video_limits limits;
        int32_t side;  // of the frames: 512 is more than the socket holds
        const char* said;
    };
    const test_case cases[] = {
        {"never ends",
         "cat > /dev/null\nsleep 60\n",
         {20000, 1000},
         16,
         "ffmpeg had not ended 1 s after the last frame writing RUN, and was stopped"},
        {"never reads",
         "sleep 60\n",
         {1000, 20000},
         512,
         "ffmpeg took no frame for 1 s writing RUN, and was stopped"},
        // Ends well on its own, but not its child.
        {"leaves a child running", "cat > /dev/null\nexit 0\n", {20000, 20000}, 16, ""},
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string path_before = std::getenv("PATH");
    for (const test_case& c : cases) {
        const scratch s;
        mkdir(s.path("bin").c_str(), 0755);
        file_write(s.path("bin/ffmpeg"),
                   std::string("#!/bin/sh\nsleep 60 &\necho $! > \"$CHILD_FILE\"\n") + c.encoder,
                   0755);
        setenv("PATH", (s.path("bin") + ":" + path_before).c_str(), 1);
        setenv("CHILD_FILE", s.path("child").c_str(), 1);
        const std::string video_path = s.path("run.mkv");
        std::string why;
        output_file* f = output_file_find(video_path.c_str(), &why);
        ASSERT_NE(f, nullptr) << why;
        ASSERT_TRUE(output_file_open(f, true, &why)) << why;
        graphics* g = graphics_offscreen_init(c.side, c.side);
        ASSERT_NE(g, nullptr);
        video v;
        ASSERT_TRUE(video_start(&v, video_path.c_str(), f, c.side, c.side, 30, c.limits))
            << v.message;
        // Until the encoder has started its child, so that the group is whole.
        for (int i = 0; i < 2000 && file_text(s.path("child")).empty(); i++)
            usleep(1000);
        const auto offered = std::chrono::steady_clock::now();
        bool taken = true;
        for (int frame = 0; frame < 3 && taken; frame++)
            taken = video_frame_write(&v, g);
        const auto handed_over = std::chrono::steady_clock::now();
        const bool finished = video_finish(&v);
        const auto ended = std::chrono::steady_clock::now();
        if (*c.said == '\0') {
            EXPECT_TRUE(finished) << c.name << ": " << v.message;
        } else {
            EXPECT_FALSE(finished) << c.name;
            std::string said = c.said;
            said.replace(said.find("RUN"), 3, video_path);
            EXPECT_EQ(std::string(v.message), said) << c.name;
            const double waited_s =
                std::chrono::duration<double>(ended - (taken ? handed_over : offered)).count();
            // The times are kept to the millisecond.
            EXPECT_GE(waited_s, 0.99) << c.name;
            EXPECT_LT(waited_s, 1.9) << c.name << ": the time was counted twice";
        }

        const pid_t child = std::atoi(file_text(s.path("child")).c_str());
        ASSERT_GT(child, 0) << c.name;
        // Reaped here as an orphan, or by the encoder if it outlived its child for a moment.
        int wstatus = 0;
        bool gone = false;
        for (int i = 0; i < 1000 && !gone; i++) {
            const pid_t got = waitpid(child, &wstatus, WNOHANG);
            gone = got == child || (got < 0 && kill(child, 0) != 0 && errno == ESRCH);
            if (!gone)
                usleep(1000);
        }
        EXPECT_TRUE(gone) << c.name << ": the encoder's child outlived it";
        output_file_abandon(f);
        graphics_offscreen_free(g);
        EXPECT_EQ(directory_entries(s.dir), (strings{"bin", "child"})) << c.name;
    }
    setenv("PATH", path_before.c_str(), 1);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A bad option fails before the run, with one line and status 2.
TEST(outputs, bad_options_exit_with_status_two) {
    const scratch s;
    const strings world = {"40", "30", "1", "0.1", "0.5", "0.5", "0.5", "30", "1", "6"};
    struct test_case {
        strings args;
        std::string named;  // what the message must name
        strings env;
    };
    const test_case cases[] = {
        {strings{"--video", s.path("run.avi")} + world, "run.avi", {}},
        {strings{"--video", s.path("run")} + world, "run", {}},
        {strings{"--video", s.path("run.mkv.gz")} + world, "run.mkv.gz", {}},
        {world + strings{"--stats"}, "--stats", {}},
        {world + strings{"--video"}, "--video", {}},
        {strings{"--stats", "/nonexistent/dir/run.csv"} + world, "/nonexistent/dir/run.csv", {}},
        {strings{"--video", "/nonexistent/dir/run.mkv"} + world, "/nonexistent/dir/run.mkv", {}},
        {strings{"--video", s.path("run.mkv")} + world, "ffmpeg", {"PATH=" + s.dir}},
    };
    for (const test_case& c : cases) {
        const outcome o = run(s, c.args, {.env = c.env});
        EXPECT_EQ(o.status, 2) << c.named;
        EXPECT_EQ(o.out, "") << c.named;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.named), std::string::npos) << "[" << o.err << "]";
    }
}

// An encoder that ends early or fails: one line naming it and its reason, status 2, every
// figure and the state still written, and the encoder reaped; the video it began is thrown
// away and the earlier one kept. This process takes in orphans meanwhile, so an encoder left
// unreaped would turn up as its child.
TEST(video, encoder_ending_early_fails_the_run_but_not_its_files) {
    struct test_case {
        const char* name;
        // A stand-in for ffmpeg, after it has written its pid to $PID_FILE and the start of a
        // video to the file it is given last.
        const char* encoder;
        const char* reason;
    };
    const test_case cases[] = {
        {"ends at once", "echo 'Error: No space left on device' >&2\nexit 1\n",
         "ended early (exit status 1) writing RUN: Error: No space left on device"},
        {"killed after a few frames", "head -c 50000 > /dev/null\nkill -KILL $$\n",
         "ended early (killed by SIGKILL) writing RUN"},
        {"fails at the end", "cat > /dev/null\necho 'muxing failed' >&2\nexit 3\n",
         "failed (exit status 3) writing RUN: muxing failed"},
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const test_case& c : cases) {
        const scratch s;
        mkdir(s.path("bin").c_str(), 0755);
        file_write(s.path("bin/ffmpeg"),
                   std::string("#!/bin/sh\necho $$ > \"$PID_FILE\"\nfor a; do out=$a; done\n"
                               "echo begun > \"${out#file:}\"\n") +
                       c.encoder,
                   0755);
        const std::string video_path = s.path("run.mkv"), stats_path = s.path("run.csv"),
                          state_path = s.path("run.state");
        file_write(video_path, "video of an earlier run\n");
        file_write(stats_path, "figures of an earlier run\n");
        file_write(state_path, "state of an earlier run\n");
        const outcome o =
            run(s,
                strings{"--frames", "40", "--video", video_path, "--stats", stats_path, "--state",
                        state_path} +
                    lively,
                {.env = {"PATH=" + s.path("bin") + ":/usr/bin:/bin", "PID_FILE=" + s.path("pid")}});
        EXPECT_EQ(o.status, 2) << c.name;
        expect_summary(o, 40);
        std::string reason = c.reason;
        reason.replace(reason.find("RUN"), 3, video_path);
        EXPECT_EQ(o.err, "blobule-headless: ffmpeg " + reason + "\n") << c.name;
        EXPECT_EQ(stats_parse(file_text(stats_path)).size(), 40u) << c.name;
        EXPECT_EQ(dump_parse(file_text(state_path)).frames, 40) << c.name;

        EXPECT_EQ(file_text(video_path), "video of an earlier run\n") << c.name;
        EXPECT_EQ(directory_entries(s.dir),
                  (strings{"bin", "pid", "run.csv", "run.mkv", "run.state", "stderr", "stdout"}))
            << c.name;

        const pid_t encoder = std::stoi(file_text(s.path("pid")));
        EXPECT_EQ(waitpid(encoder, nullptr, WNOHANG), -1) << c.name << ": encoder not reaped";
        EXPECT_EQ(errno, ECHILD) << c.name;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// On a terminal, stderr keeps one line up to date, at most ten times a second, and clears it
// at the end, whether the run completes or a signal ends it; stdout keeps its one line. Runs
// too long to count, the longest of all and one held to less than a frame a second by a slow
// encoder at first, still show a time left that reads right (until SIGINT or SIGTERM ends
// them, as Ctrl-C or kill would).
TEST(progress, one_line_on_a_terminal_cleared_at_the_end) {
    const struct {
        const char* frames;
        int signal;  // that ends the run, or 0 when it runs to its end
        bool slow;   // the first frame waits 1.5 s for the encoder
    } cases[] = {
        // Long enough to show progress on a fast machine: the first update comes after 0.1 s.
        {"20000", 0, false},
        {"9223372036854775807", SIGINT, false},
        {"9223372036854775000", SIGTERM, true},
    };
    for (const auto& c : cases) {
        const scratch s;
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const std::string out_path = s.path("stdout");
        strings argv_text =
            strings{BLOBULE_HEADLESS, "--frames", c.frames} +
            strings{"640", "360", "1", "0.1", "0.05", "0.5", "0.5", "30", "2", "200"};
        strings env_changes;
        if (c.slow) {
            mkdir(s.path("bin").c_str(), 0755);
            file_write(s.path("bin/ffmpeg"), "#!/bin/sh\nsleep 1.5\nexec cat > /dev/null\n", 0755);
            argv_text = argv_text + strings{"--video", s.path("run.mkv")};
            env_changes = {"PATH=" + s.path("bin") + ":/usr/bin:/bin"};
        }
        std::vector<char*> argv;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        strings env_text = environment_with(env_changes);
        std::vector<char*> envp;
        for (std::string& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        posix_spawn_file_actions_addclose(&actions, master);
        posix_spawn_file_actions_addclose(&actions, slave);
        posix_spawnattr_t attributes;
        spawn_attributes_clean(&attributes);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(slave);
        const std::regex update(
            "\r([0-9]+) of " + std::string(c.frames) +
            " frames, [0-9]+\\.[0-9] frames/s, [0-9]+(:[0-9]{2}){1,2} left\033\\[K");
        // Read as it comes, so that the terminal never fills up; an endless run is ended once
        // it has shown a few updates.
        std::string shown;
        char buffer[4096];
        bool signalled = false;
        for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
            shown.append(buffer, static_cast<size_t>(got));
            if (c.signal != 0 && !signalled &&
                std::distance(std::sregex_iterator(shown.begin(), shown.end(), update),
                              std::sregex_iterator()) >= 3) {
                kill(pid, c.signal);
                signalled = true;
            }
        }
        close(master);
        int wstatus;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        const std::string cleared = "\r\033[K";
        ASSERT_GE(shown.size(), cleared.size());
        EXPECT_EQ(shown.substr(shown.size() - cleared.size()), cleared)
            << c.frames << ": the progress line is left on the terminal";
        const std::string updates = shown.substr(0, shown.size() - cleared.size());
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == c.signal) << shown;
        } else {
            ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << shown;
            const outcome o{0, file_text(out_path), ""};
            expect_summary(o, std::stoll(c.frames));
            const double seconds = std::stod(o.out.substr(o.out.find(" in ") + 4));
            const auto updates_nb =
                std::distance(std::sregex_iterator(updates.begin(), updates.end(), update),
                              std::sregex_iterator());
            EXPECT_GE(updates_nb, 1) << "a run of " << seconds << " s showed no progress";
            EXPECT_LE(updates_nb, static_cast<int64_t>(seconds * 10) + 1) << seconds << " s";
        }
        int64_t last_done = 0;
        for (std::sregex_iterator m(updates.begin(), updates.end(), update), end; m != end; ++m) {
            const int64_t done = std::stoll((*m)[1]);
            EXPECT_GT(done, last_done) << c.frames;
            last_done = done;
        }
        EXPECT_EQ(std::regex_replace(updates, update, ""), "")
            << c.frames << ": not only progress lines";
    }
}

// A small grid on two jobs: a row per line in the grid's order, the figures of each run's last
// frame, and a failing line that is a row of its own rather than a lost sweep, which ends with
// status 1.
TEST(sweep, a_row_per_grid_line_in_order) {
    const scratch s;
    const strings one = {"200", "120", "7", "0.05", "0.05", "0.5", "0.5", "30", "1", "40"};
    const strings two = {"160", "90", "2", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"};
    file_write(s.path("grid"),
               "# frames, then the ten arguments\n"
               "60 200 120 7 0.05 0.05 0.5 0.5 30 1 40\n"
               "\n"
               "20 15 120 7 0.05 0.05 0.5 0.5 30 1 40\n"
               "   # an indented comment\n"
               "0 200 120 7 0.05 0.05 0.5 0.5 30 1 40\n"
               "45  160 90 2 0.3 0.1 0.2 0.9 30 1 25\n"
               "30 200 120 7 0.05 0.05 0.5 0.5 30 1\n");
    const std::string csv = s.path("sweep.csv");
    const outcome o = tool_run(s, {"bash", script("sweep.sh"), s.path("grid"), csv, "2"},
                               {std::string("BLOBULE_HEADLESS=") + BLOBULE_HEADLESS});
    ASSERT_EQ(o.status, 1) << o.err;
    // The last figures of a run, as its own --stats file gives them.
    auto last_figures = [&](const strings& world, int64_t frames) {
        const std::string path = s.path("direct.csv");
        EXPECT_EQ(
            run(s, strings{"--frames", std::to_string(frames), "--stats", path} + world).status, 0);
        const std::string text = file_text(path);
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        return last.substr(last.find(',') + 1, last.size() - last.find(',') - 2);
    };
    const std::string text = file_text(csv);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line,
              "frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,"
              "prob_new_food,freq,workers,cells,status,frames_per_s,alive,mass_total,mass_max,"
              "food,eaten,resurrected,food_eaten,food_spawned,message");
    const std::regex rate("[0-9]+\\.[0-9]{3}");
    struct row {
        std::string head, status, figures, message;
        bool rate;
    };
    const row expected[] = {
        {"60,200,120,7,0.05,0.05,0.5,0.5,30,1,40", "0", last_figures(one, 60), "", true},
        {"20,15,120,7,0.05,0.05,0.5,0.5,30,1,40", "1", ",,,,,,,",
         "\"blobule-headless: width must be at least 16, not 15\"", false},
        {"0,200,120,7,0.05,0.05,0.5,0.5,30,1,40", "0", ",,,,,,,", "", true},
        {"45,160,90,2,0.3,0.1,0.2,0.9,30,1,25", "0", last_figures(two, 45), "", true},
        // A line one field short still gives a row of the same shape, and is not run.
        {"30,200,120,7,0.05,0.05,0.5,0.5,30,1,", "bad_line", ",,,,,,,",
         "\"not a frame count and ten numbers \\(10 fields\\)\"", false},
    };
    for (const row& r : expected) {
        ASSERT_TRUE(std::getline(lines, line)) << "no row for " << r.head;
        // head, status, rate, figures, message
        const std::regex shape(std::regex_replace(r.head, std::regex("\\."), "\\.") + "," +
                               r.status + ",([^,]*)," + r.figures + "," + r.message);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape))
            << "[" << line << "], wanted " << r.head << "," << r.status << ",?," << r.figures << ","
            << r.message;
        EXPECT_EQ(std::regex_match(m[1].str(), rate), r.rate) << line;
        if (!r.rate) {
            EXPECT_EQ(m[1].str(), "") << line;
        }
    }
    EXPECT_FALSE(std::getline(lines, line)) << "a row too many: " << line;
    // Each line that did not run to the end, named once by its number and text, with its
    // message.
    for (const char* said : {"line 4 \"20 15 120 7 0.05 0.05 0.5 0.5 30 1 40\": status 1: "
                             "blobule-headless: width must be at least 16, not 15\n",
                             "line 8 \"30 200 120 7 0.05 0.05 0.5 0.5 30 1\": bad_line: not a "
                             "frame count and ten numbers (10 fields)\n"}) {
        const size_t at = o.err.find(said);
        EXPECT_NE(at, std::string::npos) << said << " in " << o.err;
        EXPECT_EQ(o.err.find(said, at + 1), std::string::npos) << said << " twice in " << o.err;
    }
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 3) << o.err;
}

// A new picture, and one replacing an earlier plot through a link, keeping its permissions.
TEST(plot, draws_a_png_of_a_run) {
    const scratch s;
    const std::string stats_path = s.path("run.csv"), png = s.path("run.png");
    ASSERT_EQ(run(s, strings{"--frames", "80", "--stats", stats_path} + lively).status, 0);
    file_write(s.path("earlier.png"), "picture of an earlier plot\n", 0640);
    ASSERT_EQ(symlink("earlier.png", s.path("link.png").c_str()), 0);
    for (const std::string& out : {png, s.path("link.png")}) {
        const outcome o = tool_run(s, {"bash", script("plot.sh"), stats_path, out});
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string image = file_text(out);
        ASSERT_GT(image.size(), 1000u);
        EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    struct stat st;
    ASSERT_EQ(lstat(s.path("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(s.path("earlier.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(directory_entries(s.dir),
              (strings{"earlier.png", "link.png", "run.csv", "run.png", "stderr", "stdout"}));

    // The same figures in CR LF lines, or CR alone, draw the same picture.
    const std::string lf = file_text(stats_path);
    for (const std::string end : {"\r\n", "\r"}) {
        std::string text;
        for (const char c : lf)
            text += c == '\n' ? end : std::string(1, c);
        file_write(s.path("ends.csv"), text);
        const outcome o =
            tool_run(s, {"bash", script("plot.sh"), s.path("ends.csv"), s.path("ends.png")});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(file_text(s.path("ends.png")), file_text(png))
            << "lines ending in " << end.size();
    }
}

// Several files, or a series of a sweep: a line of live cells for each --stats file and each
// run of a series (here one of two runs).
TEST(plot, draws_the_runs_of_several_files_and_series) {
    const scratch s;
    // A name that would end a gnuplot string, as the legend shows it.
    const std::string stats_path = s.path("run.csv"), series = s.path("it's \"series\".csv");
    ASSERT_EQ(run(s, strings{"--frames", "40", "--stats", stats_path} + lively).status, 0);
    file_write(series,
               "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,"
               "food_eaten,food_spawned\n1,1,41,30,300,20,100,2,1,5,4\n1,1,42,31,310,20,"
               "99,2,1,5,4\n1,2,41,29,290,19,101,1,1,4,4\n1,2,42,28,280,19,102,1,1,4,4\n");
    for (const strings& inputs :
         {strings{series}, strings{stats_path, series}, strings{stats_path, stats_path + ""}}) {
        const outcome o =
            tool_run(s, strings{"bash", script("plot.sh")} + inputs + strings{s.path("tree.png")});
        ASSERT_EQ(o.status, 0) << inputs.size() << ": " << o.err;
        const std::string image = file_text(s.path("tree.png"));
        ASSERT_GT(image.size(), 1000u);
        EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
    file_write(s.path("other.csv"), "line,seed\n1,2\n");
    const outcome o = tool_run(
        s, {"bash", script("plot.sh"), stats_path, s.path("other.csv"), s.path("tree.png")});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err,
              "plot.sh: " + s.path("other.csv") +
                  " is not a file of blobule-headless --stats or of scripts/sweep.sh --series or "
                  "--summary\n");
}

// Whatever fails, the picture named is left as it was (the figures too, when they are named
// for it), with one line and status 2.
TEST(plot, refuses_what_is_no_run) {
    const scratch s;
    file_write(s.path("empty.csv"), stats_header + "\n");
    file_write(s.path("other.csv"), "a,b\n1,2\n");
    file_write(s.path("bad.csv"), stats_header + "\nx,y,z\nnot,a,row\n");
    file_write(s.path("one.csv"), stats_header + "\n1,30,300,20,100,2,1,5,4\n");
    file_write(s.path("one_bare.csv"), stats_header + "\n1,30,300,20,100,2,1,5,4");
    file_write(s.path("one_crlf.csv"), stats_header + "\r\n1,30,300,20,100,2,1,5,4\r\n");
    ASSERT_EQ(run(s, strings{"--frames", "3", "--stats", s.path("run.csv")} + lively).status, 0);
    const std::string run_csv = file_text(s.path("run.csv"));
    ASSERT_EQ(symlink("run.csv", s.path("link.csv").c_str()), 0);
    const std::string kept = "picture of an earlier plot\n";
    struct test_case {
        strings args;
        std::string said;
    };
    const test_case cases[] = {
        {{s.path("missing.csv"), s.path("kept.png")}, "cannot read"},
        {{s.path("empty.csv"), s.path("kept.png")}, "holds no frame"},
        // One frame, with or without a newline after it, or in CRLF lines: no line to draw.
        {{s.path("one.csv"), s.path("kept.png")},
         "holds one frame: a plot over the frames needs two"},
        {{s.path("one_bare.csv"), s.path("kept.png")}, "holds one frame"},
        {{s.path("one_crlf.csv"), s.path("kept.png")}, "holds one frame"},
        {{s.path("other.csv"), s.path("kept.png")}, "is not a file of blobule-headless --stats"},
        {{s.path("empty.csv")}, "usage"},
        {{s.path("run.csv"), "/nonexistent/dir/out.png"}, "no directory /nonexistent/dir"},
        {{s.path("bad.csv"), s.path("kept.png")}, "gnuplot could not draw"},
        {{s.path("run.csv"), s.path("run.csv")}, "is " + s.path("run.csv") + " itself"},
        {{s.path("run.csv"), s.path("link.csv")}, "itself"},
    };
    for (const test_case& c : cases) {
        file_write(s.path("kept.png"), kept);
        const outcome o = tool_run(s, strings{"bash", script("plot.sh")} + c.args);
        EXPECT_EQ(o.status, 2) << c.args[0];
        expect_one_line(o.err);
        EXPECT_EQ(o.err.rfind("plot.sh: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(file_text(s.path("kept.png")), kept) << c.args[0];
        EXPECT_EQ(file_text(s.path("run.csv")), run_csv) << c.args[0];
        EXPECT_EQ(directory_entries(s.dir), (strings{"bad.csv", "empty.csv", "kept.png", "link.csv",
                                                     "one.csv", "one_bare.csv", "one_crlf.csv",
                                                     "other.csv", "run.csv", "stderr", "stdout"}))
            << c.args[0];
    }
}

TEST(sweep, refuses_bad_arguments) {
    const scratch s;
    file_write(s.path("grid"), "5 40 30 1 0.1 0.5 0.5 0.5 30 1 6\n");
    const strings cases[] = {
        {s.path("grid")},
        {s.path("missing"), s.path("out.csv")},
        {s.path("grid"), "/nonexistent/dir/out.csv"},
        {s.path("grid"), s.path("out.csv"), "0"},
        {s.path("grid"), s.path("out.csv"), "two"},
    };
    for (const strings& args : cases) {
        const outcome o = tool_run(s, strings{"bash", script("sweep.sh")} + args,
                                   {std::string("BLOBULE_HEADLESS=") + BLOBULE_HEADLESS});
        EXPECT_EQ(o.status, 2) << args.back();
        expect_one_line(o.err);
    }
}

// What whole runs of blobule-headless leave in place of their outputs, as a table: each kind of
// target a user may name, by each way a run can end, with the files written unnamed (where the
// file system allows) or, through the copy built with failure injection, as named temporaries
// (as elsewhere). A run either replaces every target with a complete file and says so with
// status 0, or replaces none and leaves nothing beside them, with no encoder left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_run.h"

using namespace blobule::runs;

namespace {

const strings world = {"64", "36", "1", "0.01", "0.01", "0.05", "0.5", "30", "2", "10"};

const char* const output_options[] = {"--state", "--ppm", "--stats", "--video"};
const char* const output_names[] = {"run.state", "run.ppm", "run.csv", "run.mkv"};

void text_write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A kind of target, as a user may name one, made for each of the four outputs.
struct target_kind {
    const char* what;
    bool earlier;    // a file of an earlier run is there, mode 0640
    bool linked;     // the option names a symbolic link to the target, "link-<name>"
    bool long_name;  // the longest name a file may have, 255 bytes
};

const target_kind target_kinds[] = {
    {"new files", false, false, false},
    {"earlier files", true, false, false},
    {"links to earlier files", true, true, false},
    {"dangling links", false, true, false},
    {"earlier files with the longest names", true, false, true},
};

// The target's own name: "run.csv", or "runxxx...x.csv" of 255 bytes.
std::string target_name(const target_kind& t, size_t output) {
    const std::string name = output_names[output];
    if (!t.long_name)
        return name;
    const size_t dot = name.find('.');
    return name.substr(0, dot) + std::string(255 - name.size(), 'x') + name.substr(dot);
}

std::string earlier_text(const std::string& name) {
    return "earlier " + name.substr(0, 16) + "\n";
}

// Makes the targets in dir; the options that name them.
strings targets_make(const target_kind& t, const std::string& dir) {
    strings options;
    for (size_t i = 0; i < std::size(output_names); i++) {
        const std::string name = target_name(t, i);
        if (t.earlier)
            text_write(dir + "/" + name, earlier_text(name), 0640);
        if (t.linked) {
            EXPECT_EQ(symlink(name.c_str(), (dir + "/link-" + name).c_str()), 0);
        }
        options =
            options + strings{output_options[i], dir + "/" + (t.linked ? "link-" : "") + name};
    }
    return options;
}

// What a replaced target starts with.
std::string complete_start(size_t output) {
    switch (output) {
        case 0:
            return "frames ";
        case 1:
            return ppm_header(64, 36);
        case 2:
            return "frame,alive,mass_total";
        default:
            return "\x1a\x45\xdf\xa3";  // Matroska's first bytes
    }
}

void expect_target(const target_kind& t, const std::string& dir, size_t output, bool replaced,
                   const std::string& what) {
    const std::string name = target_name(t, output);
    const std::string path = dir + "/" + name;
    struct stat st;
    const bool there = stat(path.c_str(), &st) == 0;
    if (!replaced) {
        EXPECT_EQ(there, t.earlier) << what << ": " << output_names[output];
        if (there) {
            EXPECT_TRUE(file_text(path) == earlier_text(name))
                << what << ": " << output_names[output] << " replaced";
        }
        return;
    }
    ASSERT_TRUE(there) << what << ": " << output_names[output] << " not written";
    EXPECT_TRUE(file_text(path).rfind(complete_start(output), 0) == 0)
        << what << ": " << output_names[output] << " is not complete";
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, t.earlier ? 0640u : 0666 & ~mask)
        << what << ": " << output_names[output];
}

// The names dir holds when the targets are as they were (replaced false) or all written.
strings entries_expected(const target_kind& t, bool replaced) {
    strings names;
    for (size_t i = 0; i < std::size(output_names); i++) {
        if (t.earlier || replaced)
            names.push_back(target_name(t, i));
        if (t.linked)
            names.push_back("link-" + target_name(t, i));
    }
    std::sort(names.begin(), names.end());
    return names;
}

enum class replaced { none, all, all_but_video };

// An encoder that takes no frame and ends well, once everything it is sent fits the socket.
const char* const encoder_taking_nothing = "#!/bin/sh\nsleep 0.3\nexit 0\n";

// Encoders that change the targets' directory as the run starts, then encode as ffmpeg does.
const char* const encoder_making_a_directory =
    "#!/bin/sh\nmv TARGET DIR/../picture.aside 2>/dev/null\nmkdir TARGET\nexec /usr/bin/ffmpeg "
    "\"$@\"\n";
const char* const encoder_making_read_only =
    "#!/bin/sh\nchattr +i DIR 2>/dev/null || chmod a-w DIR\nexec /usr/bin/ffmpeg \"$@\"\n";

// A way for a run to end, and what it must leave.
struct ending {
    std::string what;
    strings options;  // besides the outputs
    launch l;
    bool needs_faults_copy;
    strings env;  // for the run, besides the mode's
    int status;   // when it exits
    int signal;   // when a signal ends it
    replaced left;
    const char* said;                // in stderr; "" for nothing on stderr at all
    bool named_left_behind = false;  // only named temporaries can outlive SIGKILL
    // The encoder run as bin/ffmpeg when PATH names BIN, and the shell commands that put back
    // what it changed, once the run is over; DIR is the outputs' directory, TARGET the picture's
    // target.
    const char* encoder = encoder_taking_nothing;
    const char* undo = "";
};

const strings endless = {"--frames", "100000000"};
// The video of the run is then well under way, its encoder at work.
constexpr off_t under_way_bytes = 64 * 1024;

launch signalled(std::vector<int> signals, int gap_ms = 300) {
    return {.shell = "ulimit -c 0",
            .signals = std::move(signals),
            .signal_bytes = under_way_bytes,
            .signal_gap_ms = gap_ms};
}

std::vector<ending> endings() {
    std::vector<ending> all = {
        {"complete", {"--frames", "5"}, {}, false, {}, 0, 0, replaced::all, ""},
        {"a signal during the renames",
         {"--frames", "5"},
         {},
         true,
         {"BLOBULE_RAISE_AT_RENAME=" + std::to_string(SIGTERM)},
         0,
         0,
         replaced::all,
         ""},
        {"a full standard output",
         {"--frames", "5"},
         {.stdout_to = launch::to_full},
         false,
         {},
         2,
         0,
         replaced::none,
         "cannot write the standard output: No space left on device"},
        {"the file size limit",
         endless,
         {.shell = "ulimit -f 16 && ulimit -c 0"},
         false,
         {},
         2,
         0,
         replaced::none,
         "File too large"},
        {"an encoder that takes no frame and exits 0",
         {"--frames", "3"},
         {},
         false,
         {"PATH=BIN:/usr/bin:/bin"},
         2,
         0,
         replaced::all_but_video,
         "ffmpeg ended without taking every frame (exit status 0)"},
        {"a target turned into a directory mid-run",
         {"--frames", "3"},
         {},
         false,
         {"PATH=BIN:/usr/bin:/bin"},
         2,
         0,
         replaced::none,
         "ppm: Is a directory",
         false,
         encoder_making_a_directory,
         "rmdir TARGET && { mv DIR/../picture.aside TARGET 2>/dev/null; true; }"},
        // Nothing can be removed from it either: named temporaries stay.
        {"a folder made read-only mid-run",
         {"--frames", "3"},
         {},
         false,
         {"PATH=BIN:/usr/bin:/bin"},
         2,
         0,
         replaced::none,
         "can no longer be written",
         true,
         encoder_making_read_only,
         "chattr -i DIR 2>/dev/null; chmod u+w DIR"},
        // The third link or rename of the commit fails: those before it are put back.
        {"a placement that fails after others",
         {"--frames", "3"},
         {},
         true,
         {"BLOBULE_FAIL_PLACE=3"},
         2,
         0,
         replaced::none,
         "Input/output error"},
        {"two SIGTERM at once",
         endless,
         signalled({SIGTERM, SIGTERM}, 0),
         false,
         {},
         -1,
         SIGTERM,
         replaced::none,
         ""},
        {"SIGINT then SIGHUP at once",
         endless,
         signalled({SIGINT, SIGHUP}, 0),
         false,
         {},
         -1,
         SIGINT,
         replaced::none,
         ""},
        {"SIGKILL",
         endless,
         signalled({SIGKILL}),
         false,
         {},
         -1,
         SIGKILL,
         replaced::none,
         "",
         true},
    };
    for (int signal : ending_signals()) {
        // Ignored: a write past the file size limit fails instead, as tried above.
        if (signal == SIGXFSZ || (signal > SIGRTMIN && signal < SIGRTMAX))
            continue;
        all.push_back({sigabbrev_np(signal) != nullptr ? std::string("SIG") + sigabbrev_np(signal)
                                                       : "SIGRT" + std::to_string(signal),
                       endless,
                       signalled({signal}),
                       false,
                       {},
                       -1,
                       signal,
                       replaced::none,
                       ""});
    }
    return all;
}

struct mode {
    const char* what;
    bool named;
};
const mode modes[] = {{"unnamed", false}, {"named", true}};

std::string name_of(const std::string& text) {
    std::string name;
    for (char c : text)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Reaps, as this process's orphans, whatever the run left running, waiting up to timeout for
// them to end; how many there were.
int orphans_reap(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int reaped = 0;
    for (;;) {
        const pid_t got = waitpid(-1, nullptr, WNOHANG);
        if (got > 0) {
            reaped++;
            continue;
        }
        if (got < 0 || std::chrono::steady_clock::now() > deadline)
            return reaped;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class output_endings : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(output_endings, leave_every_target_complete_or_as_it_was) {
    const mode& m = modes[std::get<0>(GetParam())];
    const size_t ending_index = std::get<1>(GetParam());
    const ending e = endings()[ending_index];
    const bool signal_ending = e.signal != 0 && e.what.rfind("SIG", 0) == 0 &&
                               e.what.find(' ') == std::string::npos && e.signal != SIGKILL;
    // A signal alone is tried on one kind of target, in turn; every other ending on them all.
    std::vector<target_kind> kinds;
    if (signal_ending)
        kinds.push_back(target_kinds[ending_index % std::size(target_kinds)]);
    else
        kinds.assign(std::begin(target_kinds), std::end(target_kinds));
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const target_kind& t : kinds) {
        const std::string what = std::string(m.what) + ", " + t.what + ", " + e.what;
        const scratch s;
        const std::string dir = s.path("outputs"), bin = s.path("bin");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        const std::string picture = dir + "/" + target_name(t, 1);
        auto placed = [&](std::string text) {
            for (const auto& [mark, value] : {std::pair{"TARGET", picture}, {"DIR", dir}})
                for (size_t at; (at = text.find(mark)) != std::string::npos;)
                    text.replace(at, std::strlen(mark), value);
            return text;
        };
        text_write(bin + "/ffmpeg", placed(e.encoder), 0755);
        const strings options = targets_make(t, dir);

        launch l = e.l;
        l.signal_dir = dir;
        for (std::string entry : e.env) {
            if (const size_t at = entry.find("BIN"); at != std::string::npos)
                entry.replace(at, 3, bin);
            l.env.push_back(entry);
        }
        if (m.named)
            l.env.push_back("BLOBULE_FAIL_TMPFILE=1+");
        const char* program =
            m.named || e.needs_faults_copy ? BLOBULE_HEADLESS_FAULTS : BLOBULE_HEADLESS;
        const outcome o = program_run(s, strings{program} + e.options + options + world, l);
        if (*e.undo != '\0') {
            EXPECT_EQ(std::system(placed(e.undo).c_str()), 0) << what;
        }

        if (e.signal != 0) {
            // Of two at once, the first taken ends the run, whichever it is.
            EXPECT_NE(std::find(l.signals.begin(), l.signals.end(), o.signal), l.signals.end())
                << what << ": ended by " << o.signal << ", status " << o.status << ", " << o.err;
        } else {
            EXPECT_EQ(o.status, e.status) << what << ": " << o.err;
            EXPECT_EQ(o.signal, 0) << what;
        }
        if (*e.said == '\0') {
            EXPECT_EQ(o.err, "") << what;
        } else {
            EXPECT_NE(o.err.find(e.said), std::string::npos) << what << ": " << o.err;
        }
        if (e.status == 0 && e.signal == 0)
            expect_summary(o, 5);

        // Killed outright, the run leaves its encoder to end on its own, as the stream closes.
        const int orphans =
            orphans_reap(std::chrono::milliseconds(e.signal == SIGKILL ? 20000 : 0));
        if (e.signal != SIGKILL) {
            EXPECT_EQ(orphans, 0) << what << ": an encoder outlived the run";
        }
        for (size_t i = 0; i < std::size(output_names); i++)
            expect_target(t, dir, i,
                          e.left == replaced::all || (e.left == replaced::all_but_video && i < 3),
                          what);
        strings expected = entries_expected(t, e.left != replaced::none);
        if (e.left == replaced::all_but_video && !t.earlier) {
            expected = entries_expected(t, true);
            expected.erase(std::find(expected.begin(), expected.end(), target_name(t, 3)));
        }
        strings found = directory_entries(dir);
        if (e.named_left_behind && m.named) {
            // What SIGKILL leaves where no unnamed file can be had, and a directory that can no
            // longer be written keeps: the hidden temporaries.
            const auto hidden = std::stable_partition(found.begin(), found.end(),
                                                      [](auto& n) { return n[0] != '.'; });
            EXPECT_EQ(found.end() - hidden, 4) << what;
            found.erase(hidden, found.end());
        }
        EXPECT_EQ(found, expected) << what;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(targets, output_endings,
                         testing::Combine(testing::Range(size_t{0}, std::size(modes)),
                                          testing::Range(size_t{0}, endings().size())),
                         [](const testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
                             return std::string(modes[std::get<0>(info.param)].what) + "_" +
                                    name_of(endings()[std::get<1>(info.param)].what);
                         });

}  // namespace

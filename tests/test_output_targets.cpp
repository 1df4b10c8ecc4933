// What whole runs of blobule-headless do to the targets of their outputs, past the table of
// endings: the messages for targets that cannot be written, permissions and attributes as the
// user had them, folders that fold case, a disk that a video fills, a run without /proc, and
// what SIGKILL leaves inside the commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_folder.h"
#include "headless_run.h"

using namespace blobule::runs;

namespace {

const strings world = {"64", "36", "1", "0.01", "0.01", "0.05", "0.1", "30", "1", "10"};

void text_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The output of a shell command, or "" when it fails.
std::string command_output(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            text.append(buffer, got);
        if (pclose(p) != 0)
            return "";
    }
    return text;
}

bool hidden_in(const std::string& dir) {
    for (const std::string& name : directory_entries(dir))
        if (name[0] == '.')
            return true;
    return false;
}

}  // namespace

// Each target that cannot be written is refused before the run with a message that names the
// real cause, and nothing is written.
TEST(output_targets, a_target_that_cannot_be_written_is_refused_for_its_real_cause) {
    const scratch s;
    text_write(s.path("f"), "a file\n");
    const struct {
        const char* what;
        strings options;
        launch l;
        std::string said;
    } cases[] = {
        {"a descriptor open for reading only",
         {"--state", "/dev/fd/3"},
         {.shell = "exec 3</etc/hostname"},
         "cannot write /dev/fd/3: descriptor 3 is open for reading only"},
        {"a closed standard output",
         {"--state", "/dev/stdout"},
         {.stdout_to = launch::closed},
         "cannot write /dev/stdout: the standard output is closed"},
        {"a file named as a directory",
         {"--state", s.path("f/")},
         {},
         "f/: " + std::string(s.path("f")) + " is not a directory"},
        {"a missing directory named as one",
         {"--state", s.path("missing/")},
         {},
         "missing/: directory " + std::string(s.path("missing")) + ": No such file or directory"},
        {"the standard output, which goes where the messages do",
         {"--state", "/dev/stdout"},
         {.shell = "exec 1>&2"},
         "cannot write /dev/stdout: the standard output goes where the standard error does"},
    };
    for (const auto& c : cases) {
        const outcome o = run(s, c.options + world, c.l);
        EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(file_text(s.path("f")), "a file\n") << c.what;
    }
}

// On a terminal that is both the standard output and the standard error, an output on
// /dev/stdout would mix with the messages and the progress line: the message says so.
TEST(output_targets, the_standard_output_on_the_terminal_of_the_messages_is_refused) {
    const scratch s;
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string terminal = ttyname(slave);
    const outcome o = run(s, strings{"--state", "/dev/stdout"} + world,
                          {.shell = "exec >" + terminal + " 2>" + terminal});
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<size_t>(got));
    close(master);
    EXPECT_EQ(o.status, 2) << shown;
    EXPECT_NE(shown.find("cannot write /dev/stdout: the standard output is the terminal that the "
                         "messages go to"),
              std::string::npos)
        << shown;
}

// A replaced file keeps its ACL and its extended attributes; a new one gets what a shell's
// redirect into its folder would give it: the folder's default ACL, or the umask without one.
TEST(output_targets, permissions_stay_as_the_user_had_them) {
    const scratch s;
    const std::string kept = s.path("kept"), shared = s.path("shared");
    text_write(kept, "earlier\n");
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    if (std::system(("setfacl -m u:1234:rw " + kept + " && setfattr -n user.note -v keep " + kept +
                     " && setfacl -d -m u:1234:rw,g::r,o::- " + shared)
                        .c_str()) != 0)
        GTEST_SKIP() << "SKIPPED: no ACL or extended attribute can be set here (setfacl, "
                        "setfattr of Debian's acl and attr)";
    const std::string acl_before = command_output("getfacl -p " + kept);
    ASSERT_NE(acl_before, "");
    const outcome o = run(
        s,
        strings{"--state", kept, "--ppm", shared + "/new.ppm", "--stats", s.path("plain")} + world,
        {.shell = "umask 027"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(dump_parse(file_text(kept)).frames, 100);
    EXPECT_EQ(command_output("getfacl -p " + kept), acl_before);
    EXPECT_EQ(command_output("getfattr --only-values -n user.note " + kept), "keep");

    ASSERT_EQ(std::system(("umask 027 && echo > " + shared + "/redirected").c_str()), 0);
    auto acl_of = [](const std::string& path) {
        const std::string text = command_output("getfacl -c " + path);
        EXPECT_NE(text, "") << path;
        return text;
    };
    EXPECT_EQ(acl_of(shared + "/new.ppm"), acl_of(shared + "/redirected"));
    struct stat st;
    ASSERT_EQ(stat(s.path("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a new file without a default ACL takes the umask";
}

// A full disk: the video fills it and fails, gives its space back at once, and the state still
// replaces its target, complete; the video's target stays as it was.
TEST(output_targets, a_video_that_fills_the_disk_leaves_room_for_the_other_outputs) {
    if (!mount_namespace_enter())
        GTEST_SKIP() << "SKIPPED: needs a mount namespace";
    const scratch s;
    const std::string small = s.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("blobule", small.c_str(), "tmpfs", 0, "size=2m"), 0);
    text_write(small + "/s.txt", "earlier state\n");
    text_write(small + "/v.mkv", "earlier video\n");
    const outcome o =
        run(s, strings{"--frames", "1000", "--state", small + "/s.txt", "--video", small + "/v.mkv",
                       "320", "180", "1", "0.01", "0.01", "0.05", "0.1", "30", "1", "20"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("ffmpeg"), std::string::npos) << o.err;
    EXPECT_EQ(dump_parse(file_text(small + "/s.txt")).frames, 1000);
    EXPECT_EQ(file_text(small + "/v.mkv"), "earlier video\n");
    EXPECT_EQ(directory_entries(small), (strings{"s.txt", "v.mkv"}));
    umount2(small.c_str(), MNT_DETACH);
}

// Without /proc an unnamed file is named through its descriptor where the process may
// (CAP_DAC_READ_SEARCH, which root has), so SIGKILL leaves nothing; where it may not, the
// output is a hidden temporary, which SIGKILL leaves behind.
TEST(output_targets, without_proc_sigkill_leaves_what_the_readme_says) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: the leak checker of a sanitized build fails without /proc";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: needs root, for a mount namespace without /proc";
    const struct {
        const char* what;
        const char* as;  // the command that runs the program
        bool hidden_left;
    } cases[] = {
        {"root", "exec", false},
        {"a user without the capability",
         "exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all", true},
    };
    for (const auto& c : cases) {
        const scratch s;
        const std::string dir = s.path("out");
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
        const std::string shell =
            std::string("exec unshare -m --propagation private sh -c 'umount -l /proc && ") + c.as +
            " \"$0\" \"$@\"' \"$0\" \"$@\"";
        const outcome done =
            run(s, strings{"--frames", "5", "--state", dir + "/s.txt"} + world, {.shell = shell});
        EXPECT_EQ(done.status, 0) << c.what << ": " << done.err;
        EXPECT_EQ(dump_parse(file_text(dir + "/s.txt")).frames, 5) << c.what;
        const outcome killed =
            run(s, strings{"--frames", "100000000", "--state", dir + "/k.txt"} + world,
                {.shell = shell, .signals = {SIGKILL}, .signal_dir = dir});
        EXPECT_EQ(killed.signal, SIGKILL) << c.what << ": " << killed.err;
        EXPECT_EQ(hidden_in(dir), c.hidden_left)
            << c.what << ": " << testing::PrintToString(directory_entries(dir));
    }
}

// SIGKILL after each link and rename of a commit that replaces three files: every target is
// its old file or the complete new one, and the hidden names hold the rest, as the README
// says. Each output is linked under a hidden name, then swapped with its target, whose old file
// the hidden name keeps until all three are in place.
TEST(output_targets, sigkill_inside_the_commit_leaves_old_and_new_files_whole) {
    const char* const names[] = {"run.state", "run.ppm", "run.csv"};
    for (int killed_after = 1; killed_after <= 6; killed_after++) {
        const scratch s;
        const std::string dir = s.path("outputs");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const char* name : names)
            text_write(dir + "/" + name, std::string("earlier ") + name + "\n");
        const outcome o = program_run(
            s,
            strings{BLOBULE_HEADLESS_FAULTS, "--frames", "3", "--state", dir + "/run.state",
                    "--ppm", dir + "/run.ppm", "--stats", dir + "/run.csv"} +
                world,
            {.env = {"BLOBULE_KILL_AT_PLACE=" + std::to_string(killed_after)}});
        const std::string what = "killed after " + std::to_string(killed_after);
        EXPECT_EQ(o.signal, SIGKILL) << what << ": " << o.err;
        int new_targets = 0, old_hidden = 0, new_hidden = 0;
        for (const std::string& name : directory_entries(dir)) {
            const std::string text = file_text(dir + "/" + name);
            const bool old = text.rfind("earlier ", 0) == 0;
            const bool complete = text.rfind("frames 3\n", 0) == 0 || text.rfind("P6\n", 0) == 0 ||
                                  text.rfind("frame,alive", 0) == 0;
            EXPECT_TRUE(old || complete) << what << ": " << name << " is neither";
            if (name[0] == '.') {
                old_hidden += old;
                new_hidden += complete;
            } else {
                EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names))
                    << what << ": " << name;
                new_targets += complete;
            }
        }
        // After an odd count the last output is linked and not yet swapped.
        EXPECT_EQ(new_targets, killed_after / 2) << what;
        EXPECT_EQ(old_hidden, killed_after / 2) << what;
        EXPECT_EQ(new_hidden, killed_after % 2) << what;
    }
}

// On a folder that folds case (a FUSE one made for the test), two new outputs whose names it
// would fold into one are refused, as two names of one file are; the folder is asked, through
// a probe that it leaves no trace of. Names too long for a probe of their own are compared
// without case once a short probe shows that the folder folds it. A folder that tells case
// apart takes both.
TEST(output_targets, a_folder_that_folds_case_takes_two_names_for_one_file) {
#ifndef BLOBULE_CASEFOLD_FS
    GTEST_SKIP() << "SKIPPED: built without libfuse3-dev, so no case-folding folder can be made";
#else
    const scratch s;
    const std::string backing = s.path("backing"), folding = s.path("folding"),
                      plain = s.path("plain");
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    const fuse_folder mount(backing, folding, false);
    if (!mount.mounted)
        GTEST_SKIP() << "SKIPPED: no case-folding folder can be made here";
    const std::string long_name(240, 'n');
    const struct {
        const char* what;
        std::string dir, a, b;
        bool one;
    } cases[] = {
        {"names that differ in case, on the folding folder", folding, "OUT.txt", "out.txt", true},
        {"long names that differ in case, on the folding folder", folding, long_name + "A.txt",
         long_name + "a.txt", true},
        {"two names, on the folding folder", folding, "OUT.txt", "other.txt", false},
        {"names that differ in case, on a folder that tells them apart", plain, "OUT.txt",
         "out.txt", false},
    };
    for (const auto& c : cases) {
        const outcome o =
            run(s, strings{"--state", c.dir + "/" + c.a, "--stats", c.dir + "/" + c.b} + world);
        if (c.one) {
            EXPECT_EQ(o.status, 2) << c.what << ": " << o.err;
            expect_one_line(o.err);
            EXPECT_NE(o.err.find("name the same file"), std::string::npos)
                << c.what << ": " << o.err;
            EXPECT_EQ(directory_entries(c.dir), strings{}) << c.what;
        } else {
            EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
            EXPECT_EQ(dump_parse(file_text(c.dir + "/" + c.a)).frames, 100) << c.what;
            EXPECT_EQ(file_text(c.dir + "/" + c.b).rfind("frame,alive", 0), 0u) << c.what;
            EXPECT_EQ(directory_entries(c.dir).size(), 2u) << c.what;
        }
        for (const std::string& name : directory_entries(c.dir))
            unlink((c.dir + "/" + name).c_str());
    }
    EXPECT_EQ(directory_entries(backing), strings{}) << "a probe left behind";
#endif
}

// On a folder that cannot swap two names, an existing target is renamed over, as a plain
// commit does: a complete run replaces every target, and one whose second rename fails keeps
// the first target replaced, the old behaviour the README states.
TEST(output_targets, a_folder_that_cannot_swap_names_is_renamed_over) {
#ifndef BLOBULE_CASEFOLD_FS
    GTEST_SKIP() << "SKIPPED: built without libfuse3-dev, so no such folder can be made";
#else
    const scratch s;
    const std::string dir = s.path("folder");
    const fuse_folder mount(s.path("backing"), dir, true);
    if (!mount.mounted)
        GTEST_SKIP() << "SKIPPED: no FUSE folder can be made here";
    const struct {
        const char* what;
        strings env;
        int status;
        bool state_replaced, picture_replaced;
    } cases[] = {
        {"a complete run", {}, 0, true, true},
        // The swap the folder refuses and the rename of each output are counted.
        {"the second rename failing", {"BLOBULE_FAIL_PLACE=4"}, 2, true, false},
    };
    for (const auto& c : cases) {
        text_write(dir + "/s.txt", "earlier state\n");
        text_write(dir + "/p.ppm", "earlier picture\n");
        const outcome o = program_run(
            s,
            strings{BLOBULE_HEADLESS_FAULTS, "--state", dir + "/s.txt", "--ppm", dir + "/p.ppm"} +
                world,
            {.env = c.env});
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        EXPECT_EQ(file_text(dir + "/s.txt").rfind("frames 100\n", 0) == 0, c.state_replaced)
            << c.what;
        EXPECT_EQ(file_text(dir + "/p.ppm").rfind("P6", 0) == 0, c.picture_replaced) << c.what;
        EXPECT_EQ(directory_entries(dir), (strings{"p.ppm", "s.txt"})) << c.what;
    }
#endif
}

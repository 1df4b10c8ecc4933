#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fatal.h"
#include "headless_run.h"

extern char** environ;

using namespace blobule;

namespace {

using strings = std::vector<std::string>;
using runs::directory_entries;
using runs::file_text;

struct directory {
    std::string path;
    directory() {
        std::string pattern = testing::TempDir() + "blobule-output-XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path = pattern;
    }
    ~directory() { runs::tree_remove(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void text_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs body in a child process and returns how that ended, from waitpid.
template <typename function>
int in_child(function body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// An output found and opened for writing here, or null with the reason in why.
output_file* output_open(const std::string& path, std::string* why, bool by_child = false) {
    output_file* f = output_file_find(path.c_str(), why);
    if (f != nullptr && !output_file_open(f, by_child, why)) {
        output_file_abandon(f);
        return nullptr;
    }
    return f;
}

bool commit_one(output_file* f) {
    size_t failed = 0;
    return output_files_commit(&f, 1, &failed);
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

// Where a path leads decides how it is written: replaced, or as it stands. (The standard
// streams, which the test runner shares, are tried in whole runs.)
TEST(output_file_find, what_a_path_leads_to) {
    const directory d;
    text_write(d / "a", "a");
    ASSERT_EQ(symlink("a", (d / "soft").c_str()), 0);
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
    const struct {
        std::string path;
        output_kind kind;
        bool existed;
    } cases[] = {
        {d / "a", output_kind::replaced, true},    {d / "soft", output_kind::replaced, true},
        {d / "new", output_kind::replaced, false}, {d / "fifo", output_kind::direct, true},
        {"/dev/null", output_kind::direct, true},
    };
    for (const auto& c : cases) {
        std::string why;
        output_file* f = output_file_find(c.path.c_str(), &why);
        ASSERT_NE(f, nullptr) << c.path << ": " << why;
        EXPECT_EQ(f->kind, c.kind) << c.path;
        EXPECT_EQ(f->existed, c.existed) << c.path;
        if (c.kind == output_kind::replaced) {
            EXPECT_EQ(f->name, c.path == d / "soft" ? "a" : c.path.substr(d.path.size() + 1));
        }
        output_file_abandon(f);
    }
}

TEST(output_file, the_target_changes_only_at_commit_and_nothing_shows_before) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    std::string why;
    output_file* f = output_open(d / "run.state", &why);
    ASSERT_NE(f, nullptr) << why;
    EXPECT_TRUE(output_file_printf(f, "later\n"));
    EXPECT_TRUE(output_file_flush(f));
    EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
    // Unnamed until the commit: nothing beside the target, even with the data on its way.
    EXPECT_TRUE(f->unnamed);
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
    ASSERT_TRUE(commit_one(f)) << std::strerror(errno);
    EXPECT_EQ(file_text(d / "run.state"), "later\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

TEST(output_file, an_abandoned_output_leaves_the_target_as_it_was) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    for (const bool written : {false, true}) {
        std::string why;
        output_file* f = output_open(d / "run.state", &why);
        ASSERT_NE(f, nullptr) << why;
        if (written)
            output_file_printf(f, "later\n");
        output_file_abandon(f);
        EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
        EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
    }
}

// Far more outputs than the registry holds at once, one after another.
TEST(output_file, every_finished_output_frees_its_place) {
    const directory d;
    for (int i = 0; i < 100; i++) {
        std::string why;
        output_file* f = output_open(d / "run.state", &why);
        ASSERT_NE(f, nullptr) << "output " << i << ": " << why;
        output_file_printf(f, "%d\n", i);
        if (i % 2 == 0)
            output_file_abandon(f);
        else
            ASSERT_TRUE(commit_one(f)) << "output " << i;
    }
    EXPECT_EQ(file_text(d / "run.state"), "99\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

// Found before anything is made, with the reason: the file, its directory, or a stream.
TEST(output_file, a_target_that_cannot_be_written_is_refused_with_its_reason) {
    const directory d;
    text_write(d / "read-only", "earlier\n");
    ASSERT_EQ(chmod((d / "read-only").c_str(), 0444), 0);
    ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
    struct test_case {
        std::string target;
        std::string why;
    };
    std::vector<test_case> cases = {
        {d / "missing/run.state", "directory " + d.path + "/missing: No such file or directory"},
        {d / "read-only/run.state", "directory " + d.path + "/read-only: Not a directory"},
        {"", "No such file or directory"},
        {d.path, "Is a directory"},
        {d / "", "Is a directory"},
        {d / std::string(256, 'n'), "File name too long"},
        {d / "loop", "Too many levels of symbolic links"},
        {"/proc/self/fd/999", "descriptor 999 is not open"},
    };
    // Root may write any file.
    if (geteuid() != 0)
        cases.push_back({d / "read-only", "Permission denied"});
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(output_file_find(c.target.c_str(), &why), nullptr) << c.target;
        EXPECT_EQ(why, c.why) << c.target;
        EXPECT_EQ(directory_entries(d.path), (strings{"loop", "read-only"})) << c.target;
        EXPECT_EQ(file_text(d / "read-only"), "earlier\n");
    }
}

// Writes past the file size limit fail (SIGXFSZ ignored): the first failure is kept, nothing is
// written after it, and the commit of several outputs replaces none of them.
TEST(output_files_commit, a_write_error_replaces_no_target) {
    const directory d;
    text_write(d / "run.state", "earlier state\n");
    text_write(d / "run.ppm", "earlier picture\n");
    std::string why;
    output_file* files[2] = {output_open(d / "run.state", &why), output_open(d / "run.ppm", &why)};
    ASSERT_NE(files[0], nullptr) << why;
    ASSERT_NE(files[1], nullptr) << why;
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    void (*old_action)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_TRUE(output_file_printf(files[0], "later state\n"));
    const std::string block(1000, 'x');
    bool written = true;
    for (int i = 0; i < 100; i++)
        written = output_file_write(files[1], block.data(), block.size()) && written;
    written = output_file_flush(files[1]) && written;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_action);
    EXPECT_FALSE(written);
    EXPECT_EQ(files[1]->error, EFBIG) << std::strerror(files[1]->error);
    size_t failed = 9;
    errno = 0;
    EXPECT_FALSE(output_files_commit(files, 2, &failed));
    EXPECT_EQ(errno, EFBIG) << std::strerror(errno);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(file_text(d / "run.state"), "earlier state\n");
    EXPECT_EQ(file_text(d / "run.ppm"), "earlier picture\n");
    EXPECT_EQ(directory_entries(d.path), (strings{"run.ppm", "run.state"}));
}

// A replaced file keeps its permissions, and its owner and group; a new file has the mode open
// would give it.
TEST(output_files_commit, a_replaced_file_keeps_its_owner_and_mode) {
    const directory d;
    text_write(d / "kept", "earlier\n");
    ASSERT_EQ(chmod((d / "kept").c_str(), 0604), 0);
    const struct stat before = stat_of(d / "kept");
    for (const char* name : {"kept", "new"}) {
        std::string why;
        output_file* f = output_open(d / name, &why);
        ASSERT_NE(f, nullptr) << why;
        output_file_printf(f, "later\n");
        ASSERT_TRUE(commit_one(f)) << name << ": " << std::strerror(errno);
    }
    const struct stat kept = stat_of(d / "kept"), fresh = stat_of(d / "new");
    EXPECT_EQ(file_text(d / "kept"), "later\n");
    EXPECT_EQ(kept.st_mode & 07777, 0604u);
    EXPECT_EQ(kept.st_uid, before.st_uid);
    EXPECT_EQ(kept.st_gid, before.st_gid);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fresh.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(fresh.st_uid, geteuid());
}

// Root keeps another user's file that user's, and its group.
TEST(output_files_commit, a_replaced_file_keeps_another_users_owner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "keeping another user's ownership needs root";
    const directory d;
    text_write(d / "kept", "earlier\n");
    ASSERT_EQ(chmod((d / "kept").c_str(), 0604), 0);
    ASSERT_EQ(chown((d / "kept").c_str(), 65534, 65534), 0);
    std::string why;
    output_file* f = output_open(d / "kept", &why);
    ASSERT_NE(f, nullptr) << why;
    output_file_printf(f, "later\n");
    ASSERT_TRUE(commit_one(f)) << std::strerror(errno);
    const struct stat kept = stat_of(d / "kept");
    EXPECT_EQ(file_text(d / "kept"), "later\n");
    EXPECT_EQ(kept.st_mode & 07777, 0604u);
    EXPECT_EQ(kept.st_uid, 65534u);
    EXPECT_EQ(kept.st_gid, 65534u);
}

// A child process writes the file through the descriptor it inherits, reopened by its path.
TEST(output_file, a_child_writes_through_its_descriptor) {
    const directory d;
    text_write(d / "clip.mp4", "earlier\n");
    std::string why;
    output_file* f = output_open(d / "clip.mp4", &why, true);
    ASSERT_NE(f, nullptr) << why;
    EXPECT_EQ(f->file, nullptr);
    const std::string path = output_file_child_path(f, 3);
    const char* argv[] = {"/bin/sh", "-c", "printf frames > \"$0\"", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output_file_child_fd(f), 3);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_text(d / "clip.mp4"), "earlier\n");
    EXPECT_EQ(directory_entries(d.path), strings{"clip.mp4"});
    ASSERT_TRUE(commit_one(f)) << std::strerror(errno);
    EXPECT_EQ(file_text(d / "clip.mp4"), "frames");
    EXPECT_EQ(directory_entries(d.path), strings{"clip.mp4"});
}

namespace {

// In a child with the outputs guarded: run.state of d opened as an output, over the "earlier" the
// test left there, and "later" written and flushed to it, but not committed; status 10 when it
// cannot be opened.
void state_half_written(const directory& d) {
    std::string why;
    output_file* f = output_open(d / "run.state", &why);
    if (f == nullptr)
        _exit(10);
    output_file_printf(f, "later\n");
    output_file_flush(f);
}

}  // namespace

// In a child, with an output half written and a writer process group at work on another: each
// signal that would end the process removes what the outputs made and ends the writers, then
// still ends the process with the signal's own status.
TEST(output_files_guard, every_ending_signal_cleans_up_then_ends_the_process) {
    for (const int signal : runs::ending_signals()) {
        if (signal == SIGXFSZ)
            continue;
        const directory d, aside;
        text_write(d / "run.state", "earlier\n");
        const int status = in_child([&] {
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            output_files_guard();
            state_half_written(d);
            std::string why;
            output_file* reserved = output_open(d / "clip.mp4", &why, true);
            if (reserved == nullptr)
                _exit(10);
            const char* argv[] = {"/bin/sleep", "60", nullptr};
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            posix_spawnattr_setpgroup(&attributes, 0);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            pid_t writer;
            if (posix_spawn(&writer, argv[0], nullptr, &attributes, const_cast<char**>(argv),
                            environ) != 0)
                _exit(12);
            output_file_writer_set(reserved, writer);
            text_write(aside / "writer", std::to_string(writer));
            raise(signal);
            _exit(11);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << strsignal(signal) << ": wait status " << status;
        EXPECT_EQ(file_text(d / "run.state"), "earlier\n") << strsignal(signal);
        EXPECT_EQ(directory_entries(d.path), strings{"run.state"}) << strsignal(signal);
        const pid_t writer = std::atoi(file_text(aside / "writer").c_str());
        ASSERT_GT(writer, 0) << strsignal(signal);
        EXPECT_EQ(kill(writer, 0), -1) << strsignal(signal) << ": the writer outlived the run";
        EXPECT_EQ(errno, ESRCH) << strsignal(signal);
    }
}

// A fault on a thread of the run (a bad pointer, an abort) cleans up as well, then goes on to
// whatever handled it before: the default action, or a sanitizer's report.
TEST(output_files_guard, a_fault_cleans_up_then_ends_as_it_would_have) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    const struct {
        const char* what;
        int signal;
        void (*fault)();
    } cases[] = {
        {"a write through a null pointer", SIGSEGV,
         [] { *static_cast<volatile int*>(nullptr) = 1; }},
        {"an abort", SIGABRT, [] { std::abort(); }},
    };
    for (const auto& c : cases) {
        const directory d;
        text_write(d / "run.state", "earlier\n");
        const int status = in_child([&] {
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            output_files_guard();
            state_half_written(d);
            if (std::freopen("/dev/null", "w", stderr) == nullptr)
                _exit(12);
            std::thread(c.fault).join();
            _exit(11);
        });
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.signal) ||
                    (sanitized && WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                     WEXITSTATUS(status) != 10 && WEXITSTATUS(status) != 11 &&
                     WEXITSTATUS(status) != 12))
            << c.what << ": wait status " << status;
        EXPECT_EQ(file_text(d / "run.state"), "earlier\n") << c.what;
        EXPECT_EQ(directory_entries(d.path), strings{"run.state"}) << c.what;
    }
}

TEST(output_files_guard, a_fatal_failure_cleans_up_once) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    const int status = in_child([&] {
        output_files_guard();
        state_half_written(d);
        // Its own line on a stream of its own, so that the test's output stays clean.
        if (std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(12);
        fatal_message("the run cannot go on", 7);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "wait status " << status;
    EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

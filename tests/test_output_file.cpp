#include "output_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fatal.h"
#include "headless_run.h"

extern char** environ;

using namespace blobule;

namespace {

using strings = std::vector<std::string>;
using runs::directory_entries;

struct directory {
    std::string path;
    directory() {
        std::string pattern = testing::TempDir() + "blobule-output-XXXXXX";
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        path = pattern;
    }
    ~directory() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

}  // namespace

TEST(output_paths_same, one_file_however_it_is_named) {
    const directory d;
    text_write(d / "a", "a");
    text_write(d / "b", "b");
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
    ASSERT_EQ(link((d / "a").c_str(), (d / "hard").c_str()), 0);
    ASSERT_EQ(symlink("a", (d / "soft").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {d / "a", d / "a", true},
        {d / "a", d / "./a", true},
        {d / "a", d.path + "//a", true},
        {d / "a", d / "sub/../a", true},
        {d / "a", d / "hard", true},
        {d / "soft", d / "a", true},
        {d / "a", d / "b", false},
        {d / "new", d / "./new", true},
        {d / "new", d / "sub/../new", true},
        {d / "new", d / "sub/new", false},
        {d / "a", d / "new", false},
        // Written through, the link would be replaced itself: no clash with its destination.
        {d / "dangling", d / "nowhere", false},
        // Nothing written to a device such as /dev/null can be broken.
        {"/dev/null", "/dev/null", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_paths_same(c.a.c_str(), c.b.c_str()), c.same) << c.a << " " << c.b;
        EXPECT_EQ(output_paths_same(c.b.c_str(), c.a.c_str()), c.same) << c.b << " " << c.a;
    }
}

TEST(output_file, the_target_changes_only_at_commit) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    output_file* f = output_file_open((d / "run.state").c_str());
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    std::fputs("later\n", f->file);
    EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
    // The temporary lies beside the target, hidden and named after it.
    const strings entries = directory_entries(d.path);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rfind(".run.state.", 0), 0u) << entries[0];
    EXPECT_EQ(d / entries[0], f->temporary);
    ASSERT_TRUE(output_file_commit(f)) << std::strerror(errno);
    EXPECT_EQ(file_text(d / "run.state"), "later\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

TEST(output_file, an_abandoned_output_leaves_the_target_as_it_was) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    for (const bool written : {false, true}) {
        output_file* f = output_file_open((d / "run.state").c_str());
        ASSERT_NE(f, nullptr) << std::strerror(errno);
        if (written)
            std::fputs("later\n", f->file);
        output_file_abandon(f);
        EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
        EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
    }
}

// Far more outputs than the registry holds at once, one after another.
TEST(output_file, every_finished_output_frees_its_place) {
    const directory d;
    for (int i = 0; i < 100; i++) {
        output_file* f = output_file_open((d / "run.state").c_str());
        ASSERT_NE(f, nullptr) << "output " << i << ": " << std::strerror(errno);
        std::fprintf(f->file, "%d\n", i);
        if (i % 2 == 0)
            output_file_abandon(f);
        else
            ASSERT_TRUE(output_file_commit(f)) << "output " << i;
    }
    EXPECT_EQ(file_text(d / "run.state"), "99\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

TEST(output_file, a_target_that_cannot_be_made_fails_at_open) {
    const directory d;
    text_write(d / "read-only", "earlier\n");
    ASSERT_EQ(chmod((d / "read-only").c_str(), 0444), 0);
    struct test_case {
        std::string target;
        int error;
    };
    std::vector<test_case> cases = {
        {d / "missing/run.state", ENOENT},
        {"", ENOENT},
        {d.path, EISDIR},
        {d / "", EISDIR},
    };
    // Root may write any file.
    if (geteuid() != 0)
        cases.push_back({d / "read-only", EACCES});
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(output_file_open(c.target.c_str()), nullptr) << c.target;
        EXPECT_EQ(errno, c.error) << c.target << ": " << std::strerror(errno);
        EXPECT_EQ(directory_entries(d.path), strings{"read-only"}) << c.target;
        EXPECT_EQ(file_text(d / "read-only"), "earlier\n");
    }
}

// Writes past the file size limit fail (SIGXFSZ ignored): the commit reports it and gives up.
TEST(output_file, a_write_error_leaves_the_target_as_it_was) {
    const directory d;
    text_write(d / "run.ppm", "earlier\n");
    output_file* f = output_file_open((d / "run.ppm").c_str());
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    void (*old_action)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string block(1000, 'x');
    for (int i = 0; i < 100; i++)
        std::fputs(block.c_str(), f->file);
    errno = 0;
    const bool committed = output_file_commit(f);
    const int error = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_action);
    EXPECT_FALSE(committed);
    EXPECT_EQ(error, EFBIG) << std::strerror(error);
    EXPECT_EQ(file_text(d / "run.ppm"), "earlier\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.ppm"});
}

// A child process writes the temporary by its name, which keeps the target's extension.
TEST(output_file, a_reserved_temporary_is_written_by_a_child) {
    const directory d;
    text_write(d / "clip.mp4", "earlier\n");
    output_file* f = output_file_reserve((d / "clip.mp4").c_str());
    ASSERT_NE(f, nullptr) << std::strerror(errno);
    EXPECT_EQ(f->file, nullptr);
    const std::string path = output_file_writer_path(f);
    EXPECT_EQ(path.rfind(d / ".clip.mp4.", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".mp4") << path;
    EXPECT_EQ(file_text(path), "");

    const char* argv[] = {"/bin/sh", "-c", "printf frames > \"$0\"", path.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(file_text(d / "clip.mp4"), "earlier\n");
    ASSERT_TRUE(output_file_commit(f)) << std::strerror(errno);
    EXPECT_EQ(file_text(d / "clip.mp4"), "frames");
    EXPECT_EQ(directory_entries(d.path), strings{"clip.mp4"});
}

// In a child, with an output half written and a temporary reserved: the signal removes both
// and still ends the process, with the signal's own status.
TEST(output_files_guard, a_signal_removes_the_temporaries) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        const directory d;
        text_write(d / "run.state", "earlier\n");
        const int status = in_child([&] {
            output_files_guard();
            output_file* written = output_file_open((d / "run.state").c_str());
            output_file* reserved = output_file_reserve((d / "clip.mp4").c_str());
            if (written == nullptr || reserved == nullptr)
                _exit(10);
            std::fputs("later\n", written->file);
            std::fflush(written->file);
            raise(signal);
            _exit(11);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << strsignal(signal) << ": wait status " << status;
        EXPECT_EQ(file_text(d / "run.state"), "earlier\n") << strsignal(signal);
        EXPECT_EQ(directory_entries(d.path), strings{"run.state"}) << strsignal(signal);
    }
}

TEST(output_files_guard, a_fatal_failure_removes_the_temporaries) {
    const directory d;
    text_write(d / "run.state", "earlier\n");
    const int status = in_child([&] {
        output_files_guard();
        output_file* f = output_file_open((d / "run.state").c_str());
        if (f == nullptr)
            _exit(10);
        std::fputs("later\n", f->file);
        std::fflush(f->file);
        // Its own line on a stream of its own, so that the test's output stays clean.
        std::freopen("/dev/null", "w", stderr);
        fatal_message("the run cannot go on", 7);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "wait status " << status;
    EXPECT_EQ(file_text(d / "run.state"), "earlier\n");
    EXPECT_EQ(directory_entries(d.path), strings{"run.state"});
}

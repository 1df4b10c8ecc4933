// Whole runs of the programs as child processes, for the tests: a scratch directory per test,
// the run's status and output, and a reader of the states that blobule-headless writes
// (state_format.h).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

#include "init.h"
#include "state_format.h"

extern char** environ;

namespace blobule::runs {

using strings = std::vector<std::string>;

inline strings operator+(strings a, const strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes path and everything under it, as rm -rf does.
inline void tree_remove(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return std::remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

// A directory of its own for each test, so that runs of the suite in parallel do not collide.
struct scratch {
    std::string dir;
    scratch() {
        std::string pattern = testing::TempDir() + "blobule-headless-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        dir = pattern;
    }
    ~scratch() { tree_remove(dir); }
    std::string path(const char* name) const { return dir + "/" + name; }
};

struct outcome {
    int status;  // exit status, or -1 when the run did not exit normally
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended the run, if one did
};

// The names in a directory, "." and ".." left out, in order.
inline strings directory_entries(const std::string& dir) {
    strings names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How a run is started, besides its arguments.
struct launch {
    std::string shell = {};  // shell commands run first, in the process that becomes the program
    // Where stdout goes: the file "stdout" of the scratch directory, made anew or added to (as
    // by >>), a full device, nowhere, or a pipe that this process reads into the outcome.
    enum { to_file, to_end_of_file, to_full, closed, to_pipe } stdout_to = to_file;
    // Sent in turn, signal_gap_ms apart, once the program holds open a file of signal_dir of
    // signal_bytes bytes or more (an output under way, named or not), or after 2 s without one.
    std::vector<int> signals = {};
    std::string signal_dir = {};
    off_t signal_bytes = 0;
    int signal_gap_ms = 300;
    strings env = {};  // NAME=value entries put in this process's environment
};

inline launch address_space_limit(long limit_kb) {
    return {"ulimit -v " + std::to_string(limit_kb)};
}

// The signals whose default action ends a process, bar SIGKILL and SIGSTOP: a run starts with
// every one at its default, whatever this process inherited.
inline std::vector<int> ending_signals() {
    std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                            SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                            SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                            SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        all.push_back(s);
    return all;
}

// Whether process pid holds open a file in dir (an output, unnamed or not) of bytes or more.
inline bool output_under_way(pid_t pid, const std::string& dir, off_t bytes) {
    // With no directory named, the signals wait their 2 s: "/" would match every file.
    if (dir.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : directory_entries(fds)) {
        const std::string link = fds + "/" + fd;
        char target[4096];
        const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
        struct stat st;
        if (size > 0 && std::string(target, static_cast<size_t>(size)).rfind(dir + "/", 0) == 0 &&
            stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= bytes)
            return true;
    }
    return false;
}

// This process's environment with the NAME=value entries of changes put in.
inline strings environment_with(const strings& changes) {
    strings env;
    for (char** e = environ; *e != nullptr; e++) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string& c : changes)
            changed = changed || entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        if (!changed)
            env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

// Attributes for a child that starts as from a shell: every ending signal at its default and
// none blocked, whatever this test process holds (a commit tested here keeps them blocked).
inline void spawn_attributes_clean(posix_spawnattr_t* attributes) {
    posix_spawnattr_init(attributes);
    sigset_t guarded, none;
    sigemptyset(&guarded);
    sigemptyset(&none);
    for (int signal : ending_signals())
        sigaddset(&guarded, signal);
    posix_spawnattr_setsigdefault(attributes, &guarded);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Runs argv_text[0] by its path, with its output in files of s and the guarded signals at
// their default action, started as l says.
inline outcome program_run(const scratch& s, const strings& program_argv, const launch& l = {}) {
    strings argv_text;
    if (!l.shell.empty())
        argv_text = {"/bin/sh", "-c", l.shell + " && exec \"$0\" \"$@\""};
    argv_text = argv_text + program_argv;
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    strings env_text = environment_with(l.env);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = s.path("stdout"), err_path = s.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (l.stdout_to == launch::closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else if (l.stdout_to == launch::to_pipe) {
        EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    } else if (l.stdout_to == launch::to_end_of_file) {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    } else {
        posix_spawn_file_actions_addopen(
            &actions, 1, l.stdout_to == launch::to_full ? "/dev/full" : out_path.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attributes;
    spawn_attributes_clean(&attributes);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    EXPECT_EQ(spawned, 0);
    if (pipe_ends[1] >= 0)
        close(pipe_ends[1]);
    if (spawned != 0) {
        if (pipe_ends[0] >= 0)
            close(pipe_ends[0]);
        return {-1, "", ""};
    }
    // The pipe is drained as the program writes, so that it never waits on a full pipe.
    std::string piped;
    std::thread reader;
    if (pipe_ends[0] >= 0)
        reader = std::thread([&piped, fd = pipe_ends[0]] {
            char buffer[65536];
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
                piped.append(buffer, static_cast<size_t>(got));
            close(fd);
        });

    // A generous limit, only to turn a hang into a failure.
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    size_t signals_sent = 0;
    auto signal_next = std::chrono::steady_clock::now();
    const auto signal_latest = signal_next + std::chrono::seconds(2);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (signals_sent < l.signals.size() && std::chrono::steady_clock::now() >= signal_next &&
            (signals_sent > 0 || output_under_way(pid, l.signal_dir, l.signal_bytes) ||
             std::chrono::steady_clock::now() > signal_latest)) {
            kill(pid, l.signals[signals_sent++]);
            signal_next =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(l.signal_gap_ms);
            continue;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << program_argv[0] << " did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(signals_sent > 0 ? 1 : 5));
    }
    if (reader.joinable())
        reader.join();
    return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1,
            pipe_ends[0] >= 0 ? piped : file_text(out_path), file_text(err_path),
            WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0};
}

// This test process in a mount namespace of its own, with nothing it mounts seen outside; false,
// having said so loudly, where it may not make one.
inline bool mount_namespace_enter() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "SKIPPED: no mount namespace can be made here: %s\n",
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Runs the headless binary.
inline outcome run(const scratch& s, const strings& args, const launch& l = {}) {
    return program_run(s, strings{BLOBULE_HEADLESS} + args, l);
}

inline void expect_summary(const outcome& o, int64_t frames) {
    const std::regex line(std::to_string(frames) +
                          " frames in [0-9]+(\\.[0-9]+)? s: [0-9]+(\\.[0-9]+)? frames/s\n");
    EXPECT_TRUE(std::regex_match(o.out, line)) << "stdout: [" << o.out << "]";
}

inline void expect_one_line(const std::string& text) {
    EXPECT_GT(text.size(), 1u);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "[" << text << "]";
}

using blobule::food_hash;
using blobule::ppm_header;

// Reads a --state file; fails the test on any line out of place.
inline world_state dump_parse(const std::string& text) {
    world_state d;
    int64_t line_nb = 0;
    std::string why;
    EXPECT_TRUE(state_parse(text, &d, &line_nb, &why)) << "state line " << line_nb << ": " << why;
    return d;
}

}  // namespace blobule::runs

#include "thread_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace blobule {

namespace {

// A number the kernel shows in a file of /proc or /sys, or -1 when there is none to read
// ("max", as a control group writes no limit, included).
int64_t system_number(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    long long n = -1;
    if (std::fscanf(f, "%lld", &n) != 1)
        n = -1;
    std::fclose(f);
    return n;
}

int64_t maps_nb() {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr)
        return -1;
    int64_t lines = 0;
    for (int c; (c = std::fgetc(f)) != EOF;)
        lines += c == '\n';
    std::fclose(f);
    return lines;
}

// Every task of the machine, its threads included, as /proc/loadavg counts them, or -1.
int64_t machine_tasks_nb() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr)
        return -1;
    long long running = 0, total = -1;
    if (std::fscanf(f, "%*s %*s %*s %lld/%lld", &running, &total) != 2)
        total = -1;
    std::fclose(f);
    return total;
}

// The tasks, threads included, whose real user is uid: what ulimit -u holds to its limit. -1
// when /proc cannot be read.
int64_t user_tasks_nb(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    int64_t tasks = 0;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        const std::string status = std::string("/proc/") + entry->d_name + "/status";
        FILE* f = std::fopen(status.c_str(), "r");
        if (f == nullptr)
            continue;  // ended since the folder was read
        char line[256];
        long long real_uid = -1, threads = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::sscanf(line, "Uid: %lld", &real_uid);
            if (std::sscanf(line, "Threads: %lld", &threads) == 1)
                break;
        }
        std::fclose(f);
        if (real_uid == static_cast<long long>(uid))
            tasks += threads;
    }
    closedir(proc);
    return tasks;
}

// The folder of the control group whose pids controller holds this process, or "" when there is
// none: the unified hierarchy's line, or the pids controller's of the older one.
std::string pids_group() {
    FILE* f = std::fopen("/proc/self/cgroup", "r");
    if (f == nullptr)
        return "";
    char line[512];
    std::string folder;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n')
            entry.pop_back();
        if (entry.rfind("0::", 0) == 0 && folder.empty())
            folder = "/sys/fs/cgroup" + entry.substr(3);
        else if (const size_t at = entry.find(":pids:"); at != std::string::npos)
            folder = "/sys/fs/cgroup/pids" + entry.substr(at + 6);
    }
    std::fclose(f);
    return folder;
}

// The process's address space in bytes, from /proc/self/status, or -1.
int64_t address_space_bytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmSize: %lld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

}  // namespace

std::string thread_limit_reached(size_t stack_bytes) {
    const int64_t maps_max = system_number("/proc/sys/vm/max_map_count");
    // Each thread's stack is two maps, the stack and its guard page.
    if (const int64_t maps = maps_nb(); maps_max > 0 && maps >= 0 && maps + 2 > maps_max)
        return "each thread's stack takes two of the " + std::to_string(maps_max) +
               " memory maps a process may have (vm.max_map_count)";
    rlimit space;
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        const int64_t used = address_space_bytes();
        // The stack is mapped with its guard page below it, one page that counts as well.
        const auto stack = static_cast<int64_t>(stack_bytes) + sysconf(_SC_PAGESIZE);
        if (used >= 0 && used + stack > static_cast<int64_t>(space.rlim_cur))
            return "the threads' stacks fill the " +
                   std::to_string(static_cast<int64_t>(space.rlim_cur) / 1024) +
                   " KiB of address space that ulimit -v allows";
    }
    // The tasks: every thread of the machine, of this control group, or of this user.
    const int64_t tasks = machine_tasks_nb();
    const int64_t threads_max = system_number("/proc/sys/kernel/threads-max");
    if (threads_max > 0 && tasks >= threads_max * 9 / 10)
        return "the machine runs at most " + std::to_string(threads_max) +
               " threads (kernel.threads-max)";
    const int64_t ids_max = system_number("/proc/sys/kernel/pid_max");
    if (ids_max > 0 && tasks >= ids_max * 9 / 10)
        return "the machine has " + std::to_string(ids_max) +
               " ids for its processes and threads (kernel.pid_max)";
    const std::string group = pids_group();
    const int64_t group_max = system_number((group + "/pids.max").c_str());
    if (group_max > 0 && system_number((group + "/pids.current").c_str()) >= group_max * 9 / 10)
        return "the control group allows at most " + std::to_string(group_max) +
               " processes and threads (pids.max)";
    rlimit user;
    // Root is not held to it.
    if (getrlimit(RLIMIT_NPROC, &user) == 0 && user.rlim_cur != RLIM_INFINITY && geteuid() != 0 &&
        user_tasks_nb(getuid()) >= static_cast<int64_t>(user.rlim_cur) * 9 / 10)
        return "the user may run at most " + std::to_string(static_cast<int64_t>(user.rlim_cur)) +
               " processes and threads (ulimit -u)";
    return "";
}

}  // namespace blobule

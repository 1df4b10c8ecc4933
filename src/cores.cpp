/*
 * Works out how many cores the process may use and how busy the machine's CPUs are, by parsing the
 * text files Linux exposes under /proc and the cgroup mounts. cores_source_find must run first: it
 * joins each cgroup path with its mount point and keeps the resulting directories in a
 * cores_source. cores_read and cores_throttled_nb then walk each directory from the leaf up to the
 * mount, shortening a length instead of editing the path. A limit file that cannot be read counts
 * as no limit. The tick functions stand apart: a caller takes two cpu_ticks readings and compares
 * them.
 */
#include "cores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace blobule {

namespace {

// A small file of /proc or a cgroup, whole, into buf; false where it cannot be read.
bool small_file_read(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    for (;;) {
        // A read may return less than asked, hence the loop; one byte is kept back for the
        // terminator. It ends at the end of the file, at an error or with buf full, where the text
        // is cut. An error after some bytes keeps what came, while an empty file makes the
        // function return false.
        const ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == size - 1)
            break;
    }
    close(fd);
    buf[got] = '\0';
    return got > 0;
}

// The file name of a level of a cgroup, into path: level is the length of the level's dir.
void level_file(const cgroup_cpu* g, int32_t level, const char* name, char* path, size_t size) {
    std::snprintf(path, size, "%.*s/%s", static_cast<int>(level), g->dir, name);
}

// The CPUs a level's quota allows, or 0 when it has none (or it cannot be read).
double level_quota(const cgroup_cpu* g, int32_t level) {
    // The 32 bytes more hold the slash, the file name (17 characters at the longest here) and the
    // terminator.
    char path[sizeof g->dir + 32];
    char text[128];
    long long quota = 0, period = 0;
    if (g->v2) {
        level_file(g, level, "cpu.max", path, sizeof path);
        if (!small_file_read(path, text, sizeof text) ||
            std::sscanf(text, "%lld %lld", &quota, &period) != 2)
            return 0;  // "max 100000" reads no quota
    } else {
        level_file(g, level, "cpu.cfs_quota_us", path, sizeof path);
        if (!small_file_read(path, text, sizeof text) || std::sscanf(text, "%lld", &quota) != 1)
            return 0;
        level_file(g, level, "cpu.cfs_period_us", path, sizeof path);
        if (!small_file_read(path, text, sizeof text) || std::sscanf(text, "%lld", &period) != 1)
            return 0;
    }
    // A v1 group without a limit has -1 as its quota and ends here; a zero period never reaches
    // the division. A quota of 250000 over a period of 100000 gives 2.5.
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<double>(quota) / static_cast<double>(period);
}

// How often the level was throttled, or 0 when cpu.stat or the counter is absent, so that such a
// level adds nothing to the sum.
int64_t level_throttled(const cgroup_cpu* g, int32_t level) {
    char path[sizeof g->dir + 32];
    char text[1024];
    level_file(g, level, "cpu.stat", path, sizeof path);
    if (!small_file_read(path, text, sizeof text))
        return 0;
    const char* at = std::strstr(text, "nr_throttled ");
    return at != nullptr ? std::atoll(at + std::strlen("nr_throttled ")) : 0;
}

// The length of the next level up from the level of length len, or -1 past the mount.
int32_t level_up(const cgroup_cpu* g, int32_t len) {
    if (len <= g->mount_len)
        return -1;
    // With the mount /sys/fs/cgroup (14 characters) and the dir /sys/fs/cgroup/a/b, the lengths go
    // 18, 16, 14, then -1: the mount's own level is visited too, and last.
    while (len > g->mount_len && g->dir[len - 1] != '/')
        len--;
    return std::max(g->mount_len, len - 1);
}

// A mount table's field, its octal escapes (a space is \040) read back.
std::string mount_field(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // An escape is a backslash and three digits, so i skips those three; a backslash with
        // fewer than three characters after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whole items are compared, so that "cpu" is not found in a list holding only "cpuset" or
// "cpuacct".
bool list_has(const std::string& list, const char* item) {
    std::stringstream items(list);
    std::string one;
    while (std::getline(items, one, ','))
        if (one == item)
            return true;
    return false;
}

// Where the hierarchy is mounted, and the cgroup the mount's root is: for the v1 hierarchy of
// the CPU controller, or the v2 one.
bool mount_find(const char* mountinfo_path, bool v2, std::string* point, std::string* root) {
    std::ifstream in(mountinfo_path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        // A varying number of optional fields precedes the lone dash, so what follows is counted
        // from it: dash[1] is the filesystem type, dash[3] the super options, where v1 lists its
        // controllers.
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4)
            continue;
        const std::string& type = dash[1];
        if (v2 ? type != "cgroup2" : type != "cgroup" || !list_has(dash[3], "cpu"))
            continue;
        *root = mount_field(f[3]);
        *point = mount_field(f[4]);
        return true;
    }
    return false;
}

void group_add(cores_source* s, const char* mountinfo_path, bool v2, const std::string& path) {
    std::string point, root;
    if (!mount_find(mountinfo_path, v2, &point, &root))
        return;
    std::string rest = path;
    // The cgroup path starts at the hierarchy's root, but the mount may show only a subtree. With
    // root /docker/abc and path /docker/abc/job, the rest is /job, to be appended to the mount
    // point.
    if (root != "/" && rest.compare(0, root.size(), root) == 0)
        rest = rest.substr(root.size());
    // The path "/" becomes empty, so that dir equals the mount point; a slash left at the end
    // would make level_up yield the mount a second time, and its throttled periods would count
    // twice.
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    while (!point.empty() && point.back() == '/')
        point.pop_back();
    cgroup_cpu* g = &s->groups[s->groups_nb];
    const std::string dir = point + rest;
    // A path that does not fit with its terminator is left out, and its group then sets no limit.
    if (dir.size() >= sizeof g->dir)
        return;
    std::memcpy(g->dir, dir.c_str(), dir.size() + 1);
    g->mount_len = static_cast<int32_t>(point.size());
    g->v2 = v2;
    s->groups_nb++;
}

}  // namespace

void cores_source_find(cores_source* s, const char* cgroup_path, const char* mountinfo_path) {
    s->groups_nb = 0;
    std::ifstream in(cgroup_path);
    std::string line;
    std::string v1_path, v2_path;
    bool v1 = false, v2 = false;
    while (std::getline(in, line)) {
        const size_t a = line.find(':');
        // A line reads id:controllers:path, as in 4:cpu,cpuacct:/job. Only the first two colons
        // split it, so the path may hold more.
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        // The v2 hierarchy is the line with id 0 and no controllers, as in 0::/job.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2 = true;
            v2_path = line.substr(b + 1);
        } else if (list_has(controllers, "cpu")) {
            v1 = true;
            v1_path = line.substr(b + 1);
        }
    }
    // Both where the machine mounts both: a v2 hierarchy without the CPU controller has no
    // cpu.max, and reads as no quota.
    if (v1)
        group_add(s, mountinfo_path, false, v1_path);
    if (v2)
        group_add(s, mountinfo_path, true, v2_path);
}

void cores_source_self(cores_source* s) {
    cores_source_find(s, "/proc/self/cgroup", "/proc/self/mountinfo");
}

cores_reading cores_read(const cores_source* s) {
    cores_reading r{};
    cpu_set_t set;
    // The call fails where the kernel's CPU mask is larger than set; the CPUs online then stand
    // in.
    r.affinity_nb = sched_getaffinity(0, sizeof set, &set) == 0
                        ? CPU_COUNT(&set)
                        : static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    for (int32_t k = 0; k < s->groups_nb; k++) {
        const cgroup_cpu* g = &s->groups[k];
        for (int32_t len = static_cast<int32_t>(std::strlen(g->dir)); len >= 0;
             len = level_up(g, len)) {
            const double quota = level_quota(g, len);
            if (quota <= 0)
                continue;
            // A parent's quota binds its children too, so the smallest of all levels counts; 0
            // means none found yet.
            r.quota = r.quota > 0 ? std::min(r.quota, quota) : quota;
        }
    }
    r.cores_nb = r.affinity_nb;
    if (r.quota > 0)
        r.cores_nb = std::min(r.cores_nb, std::max(1, static_cast<int32_t>(std::floor(r.quota))));
    return r;
}

int64_t cores_throttled_nb(const cores_source* s) {
    int64_t throttled_nb = 0;
    for (int32_t k = 0; k < s->groups_nb; k++) {
        const cgroup_cpu* g = &s->groups[k];
        for (int32_t len = static_cast<int32_t>(std::strlen(g->dir)); len >= 0;
             len = level_up(g, len))
            throttled_nb += level_throttled(g, len);
    }
    return throttled_nb;
}

int32_t cores_online() {
    return static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

bool cpu_ticks_read(cpu_ticks* t, const char* stat_path) {
    t->cpus_nb = 0;
    t->procs_running = -1;
    FILE* stat = std::fopen(stat_path, "re");
    if (stat == nullptr)
        return false;
    char line[512];
    // A line longer than the buffer, as the interrupt counts can be, comes in pieces; these hold
    // only numbers and match neither test below.
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        int cpu;
        long long v[8] = {};
        if (int running; std::sscanf(line, "procs_running %d", &running) == 1) {
            t->procs_running = running;
            continue;
        }
        // The machine's own line, "cpu  ...", is not a CPU's.
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9')
            continue;
        // cpuN user nice system idle iowait irq softirq steal: the host's steal is taken too.
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld %lld %lld %lld", &cpu, &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) < 5 ||
            cpu < 0 || cpu >= CPU_SETSIZE)
            continue;
        // Idle (v[3]) and iowait (v[4]) count only towards the total. Columns that an accepted
        // line lacks stay 0.
        t->busy[cpu] = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        t->total[cpu] = t->busy[cpu] + v[3] + v[4];
        // CPU numbers may have gaps, so this is the highest number plus one, not how many were
        // read.
        t->cpus_nb = std::max(t->cpus_nb, cpu + 1);
    }
    std::fclose(stat);
    return t->cpus_nb > 0;
}

double cpu_ticks_busy(const cpu_ticks* before, const cpu_ticks* after, const cpu_set_t* set) {
    double busy = 0;
    for (int32_t cpu = 0; cpu < std::min(before->cpus_nb, after->cpus_nb); cpu++) {
        // No ticks passed, or a counter that went back, gives no share to compute and would spoil
        // the division.
        const int64_t total = after->total[cpu] - before->total[cpu];
        if (!CPU_ISSET(cpu, set) || total <= 0)
            continue;
        // Counters such as iowait can decrease, making busy grow more than total; the clamp keeps
        // each CPU's share between 0 and 1. 30 busy ticks of 40 add 0.75.
        busy += static_cast<double>(
                    std::clamp<int64_t>(after->busy[cpu] - before->busy[cpu], 0, total)) /
                static_cast<double>(total);
    }
    return busy;
}

}  // namespace blobule

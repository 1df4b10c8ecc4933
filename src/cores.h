// The cores a run may use: the CPUs of its affinity, but no more than the CPU quota of its
// cgroups allows (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us, the leaf's and
// every parent's up to the hierarchy's mount). Only the team's size follows them: no outcome
// of a run depends on what is read here.
//
// A quota of 2.5 CPUs gives 2 cores, one of 0.5 gives 1: rounded down, as Rust's
// available_parallelism does, where Go's GOMAXPROCS rounds up. The team meets several times a
// frame, and a team of more threads than the quota runs until the period's quota is spent, then
// every thread stops until the next period begins, holding the frame for the rest of it; a
// fraction of a core left unused costs far less.
//
// The cgroups are found as a run starts (cores_source_find); the limits are read again as the run
// goes (cores_read), into buffers of the caller's stack: no reading allocates.
#pragma once

#include <sched.h>

#include <cstdint>

namespace blobule {

// One hierarchy's cgroup of the process: its levels are the prefixes of dir from the mount on.
struct cgroup_cpu {
    char dir[4096];
    int32_t mount_len;
    bool v2;
};

struct cores_source {
    cgroup_cpu groups[2];  // a v1 cpu controller's, and a v2 hierarchy's
    int32_t groups_nb;
};

struct cores_reading {
    int32_t affinity_nb;  // CPUs the calling thread may run on
    double quota;         // CPUs the tightest quota allows, 0 when no level has one
    int32_t cores_nb;     // the fewer of the two, the quota rounded down, 1 at least
};

// From the process's cgroup file (/proc/self/cgroup) and its mount table (/proc/self/mountinfo):
// no group where neither names a cgroup hierarchy that holds the CPU controller.
void cores_source_find(cores_source* s, const char* cgroup_path, const char* mountinfo_path);
// The process's own cgroups, as they are now.
void cores_source_self(cores_source* s);
cores_reading cores_read(const cores_source* s);
// The periods in which a quota of the cgroup or a parent held the process back, summed: for a
// look more frequent than cores_read's.
int64_t cores_throttled_nb(const cores_source* s);
// The CPUs the machine has online: the most a run may ever be given.
int32_t cores_online();

// The CPU time each CPU of the machine has given to tasks, and its total, in clock ticks, as
// /proc/stat counts them: what the run looks at, over a short while, to find how much of the
// cores it may use other tasks are taking.
struct cpu_ticks {
    int32_t cpus_nb;  // the highest CPU number read, plus one
    // The machine's tasks ready to run or running as the file was read, the reader among them;
    // -1 where the file does not say.
    int32_t procs_running;
    int64_t busy[CPU_SETSIZE];
    int64_t total[CPU_SETSIZE];
};

// False where the file cannot be read.
bool cpu_ticks_read(cpu_ticks* t, const char* stat_path);
// The cores of set that were busy between the two readings, summed: 2.0 for two CPUs busy the
// whole while.
double cpu_ticks_busy(const cpu_ticks* before, const cpu_ticks* after, const cpu_set_t* set);

}  // namespace blobule

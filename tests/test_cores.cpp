// The cores a run may use, and the team that follows them: the cgroups' quotas read from trees
// shaped like /sys/fs/cgroup, the load of a run's CPUs from files shaped like /proc/stat, and runs
// whose quota, affinity or neighbours' load the test sets itself.
#include "cores.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "frame.h"
#include "monotonic.h"
#include "run.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed with it.
struct scratch_dir {
    fs::path path;
    scratch_dir() {
        char name[] = "/tmp/blobule-cores-XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch_dir() { fs::remove_all(path); }
};

void file_put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

int32_t affinity_nb() {
    cpu_set_t set;
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

// A file of a cgroup level, relative to the fixture's folder: {"fs/cpu/a/b/cpu.max", "..."}.
struct fixture_file {
    const char* path;
    const char* text;
};

}  // namespace

// The quota is the tightest of the leaf's and every parent's, up to the mount, v1 or v2 or both,
// rounded down to whole cores and never below one; a level without one ("max", -1, no file)
// limits nothing, and the mount's root is taken off the process's cgroup path.
TEST(cores, the_quota_is_the_tightest_of_every_level_rounded_down) {
    struct test_case {
        const char* name;
        const char* cgroup;     // /proc/self/cgroup
        const char* mountinfo;  // @ stands for the fixture's folder
        std::vector<fixture_file> files;
        double quota;
        int32_t quota_cores_nb;  // 0: no quota
    };
    const char* const v1_mounts =
        "36 27 0:32 / @/fs rw - tmpfs tmpfs rw\n"
        "37 36 0:33 / @/fs/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
        "38 36 0:34 / @/fs/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
    const char* const v2_mounts = "30 24 0:26 / @/fs rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
    const char* const hybrid_mounts =
        "37 36 0:33 / @/fs/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "46 36 0:42 / @/fs/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const test_case cases[] = {
        {"v1, the leaf's quota",
         "3:cpuset:/\n2:cpu,cpuacct:/a/b\n0::/\n",
         v1_mounts,
         {{"fs/cpu,cpuacct/a/b/cpu.cfs_quota_us", "200000\n"},
          {"fs/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
          {"fs/cpu,cpuacct/a/cpu.cfs_quota_us", "-1\n"},
          {"fs/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         2.0,
         2},
        {"v1, a parent's quota, tighter than the leaf's",
         "2:cpu,cpuacct:/a/b\n",
         v1_mounts,
         {{"fs/cpu,cpuacct/a/b/cpu.cfs_quota_us", "400000\n"},
          {"fs/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
          {"fs/cpu,cpuacct/a/cpu.cfs_quota_us", "150000\n"},
          {"fs/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         1.5,
         1},
        {"v2, max in the leaf, 2.5 CPUs in a parent",
         "0::/x/y/z\n",
         v2_mounts,
         {{"fs/x/y/z/cpu.max", "max 100000\n"}, {"fs/x/cpu.max", "250000 100000\n"}},
         2.5,
         2},
        {"v2, half a CPU", "0::/x\n", v2_mounts, {{"fs/x/cpu.max", "50000 100000\n"}}, 0.5, 1},
        {"v2, the root's own cgroup",
         "0::/\n",
         v2_mounts,
         {{"fs/cpu.max", "300000 100000\n"}},
         3.0,
         3},
        {"v2, max everywhere",
         "0::/x\n",
         v2_mounts,
         {{"fs/x/cpu.max", "max 100000\n"}, {"fs/cpu.max", "max 100000\n"}},
         0,
         0},
        {"v1 and v2 mounted, the quota in v1's and no CPU controller in v2's",
         "1:cpu:/job\n0::/job\n",
         hybrid_mounts,
         {{"fs/cpu/job/cpu.cfs_quota_us", "300000\n"},
          {"fs/cpu/job/cpu.cfs_period_us", "100000\n"},
          {"fs/unified/job/cgroup.procs", "1\n"}},
         3.0,
         3},
        {"a container's mount, its root the process's own cgroup",
         "0::/docker/c1/inner\n",
         "30 24 0:26 /docker/c1 @/fs rw - cgroup2 cgroup2 rw\n",
         {{"fs/inner/cpu.max", "100000 100000\n"}},
         1.0,
         1},
        {"a mount point with a space",
         "0::/x\n",
         "30 24 0:26 / @/f\\040s rw - cgroup2 cgroup2 rw\n",
         {{"f s/x/cpu.max", "200000 50000\n"}},
         4.0,
         4},
        {"no cgroup mounted", "0::/x\n", "36 27 0:32 / @/fs rw - tmpfs tmpfs rw\n", {}, 0, 0},
        {"a quota of nothing", "0::/x\n", v2_mounts, {{"fs/x/cpu.max", "0 100000\n"}}, 0, 0},
    };
    for (const test_case& t : cases) {
        const scratch_dir dir;
        std::string mountinfo = t.mountinfo;
        for (size_t at; (at = mountinfo.find('@')) != std::string::npos;)
            mountinfo.replace(at, 1, dir.path.string());
        file_put(dir.path / "cgroup", t.cgroup);
        file_put(dir.path / "mountinfo", mountinfo);
        for (const fixture_file& f : t.files)
            file_put(dir.path / f.path, f.text);
        cores_source s;
        cores_source_find(&s, (dir.path / "cgroup").c_str(), (dir.path / "mountinfo").c_str());
        const cores_reading r = cores_read(&s);
        EXPECT_DOUBLE_EQ(r.quota, t.quota) << t.name;
        EXPECT_EQ(r.affinity_nb, affinity_nb()) << t.name;
        EXPECT_EQ(r.cores_nb,
                  t.quota_cores_nb > 0 ? std::min(t.quota_cores_nb, r.affinity_nb) : r.affinity_nb)
            << t.name;
    }
}

// The throttled periods are summed over the levels, v1's cpu.stat and v2's alike.
TEST(cores, throttled_periods_are_summed_over_the_levels) {
    const scratch_dir dir;
    file_put(dir.path / "cgroup", "0::/a/b\n");
    file_put(dir.path / "mountinfo",
             "30 24 0:26 / " + (dir.path / "fs").string() + " rw - cgroup2 cgroup2 rw\n");
    file_put(dir.path / "fs/a/b/cpu.stat",
             "usage_usec 5\nnr_periods 87\nnr_throttled 82\nthrottled_usec 900\n");
    file_put(dir.path / "fs/a/cpu.stat", "nr_periods 3\nnr_throttled 3\n");
    cores_source s;
    cores_source_find(&s, (dir.path / "cgroup").c_str(), (dir.path / "mountinfo").c_str());
    EXPECT_EQ(cores_throttled_nb(&s), 85);
    file_put(dir.path / "fs/a/b/cpu.stat", "nr_periods 88\nnr_throttled 90\n");
    EXPECT_EQ(cores_throttled_nb(&s), 93);
}

// The busy cores of a set of CPUs between two readings of /proc/stat: CPUs outside the set, and
// the machine's own line, count for nothing.
TEST(cores, the_load_counted_is_that_of_the_cpus_given) {
    const scratch_dir dir;
    // cpuN user nice system idle iowait irq softirq steal guest guest_nice
    const std::string head = "cpu  999999 0 0 0 0 0 0 0 0 0\n";
    file_put(dir.path / "before", head +
                                      "cpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0 0 0\n"
                                      "cpu2 0 0 0 100 0 0 0 0 0 0\ncpu3 0 0 0 100 0 0 0 0 0 0\n"
                                      "intr 5\nprocs_running 9\n");
    // CPUs 0 and 1 busy the whole while (1 in steal), CPU 2 half the while, CPU 3 idle.
    file_put(dir.path / "after", head +
                                     "cpu0 103 0 1 100 0 0 0 0 0 0\ncpu1 100 0 0 100 0 0 0 4 0 0\n"
                                     "cpu2 1 0 0 101 0 0 0 0 0 0\ncpu3 0 0 0 103 1 0 0 0 0 0\n"
                                     "intr 5\nprocs_running 9\n");
    const auto before = std::make_unique<cpu_ticks>();
    const auto after = std::make_unique<cpu_ticks>();
    ASSERT_TRUE(cpu_ticks_read(before.get(), (dir.path / "before").c_str()));
    ASSERT_TRUE(cpu_ticks_read(after.get(), (dir.path / "after").c_str()));
    EXPECT_EQ(after->cpus_nb, 4);
    EXPECT_EQ(after->procs_running, 9);
    struct test_case {
        std::vector<int> cpus;
        double busy;
    };
    const test_case cases[] = {
        {{0, 1, 2, 3}, 2.5}, {{2, 3}, 0.5}, {{3}, 0.0}, {{0, 1}, 2.0}, {{7}, 0.0}};
    for (const test_case& t : cases) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : t.cpus)
            CPU_SET(cpu, &set);
        EXPECT_DOUBLE_EQ(cpu_ticks_busy(before.get(), after.get(), &set), t.busy)
            << t.cpus.size() << " CPUs from " << t.cpus[0];
    }
    EXPECT_FALSE(cpu_ticks_read(before.get(), (dir.path / "none").c_str()));
    // A kernel that does not count its running tasks leaves the look to the ticks.
    file_put(dir.path / "older", head + "cpu0 100 0 0 100 0 0 0 0 0 0\n");
    ASSERT_TRUE(cpu_ticks_read(before.get(), (dir.path / "older").c_str()));
    EXPECT_EQ(before->procs_running, -1);
}

namespace {

// The threads of each frame's plan, and when each frame began.
struct plan_log {
    std::vector<int32_t> threads;
    std::vector<int64_t> at_ns;
    int64_t stop_ns;                            // the run ends with the first frame after this
    void (*act)(plan_log* log, int64_t frame);  // once a frame, or null
    int64_t acted_ns;
    void* context;
};

void log_begun(void* context, display_side* d, int64_t frame) {
    auto* log = static_cast<plan_log*>(context);
    log->threads.push_back(thread_plan_threads_nb(&d->world->plan));
    log->at_ns.push_back(monotonic_ns());
    if (log->act != nullptr)
        log->act(log, frame);
}

bool log_still(void* context, display_side*, int64_t) {
    return monotonic_ns() > static_cast<plan_log*>(context)->stop_ns;
}

// The most threads of the frames that began from since_ns on, and how long after since_ns the
// first of those frames with at least want_nb threads began (-1 when none did).
struct plan_summary {
    int32_t most_nb;
    int64_t reached_after_ns;
};

plan_summary plan_since(const plan_log& log, int64_t since_ns, int32_t want_nb) {
    plan_summary s{0, -1};
    for (size_t k = 0; k < log.threads.size(); k++) {
        if (log.at_ns[k] < since_ns)
            continue;
        s.most_nb = std::max(s.most_nb, log.threads[k]);
        if (s.reached_after_ns < 0 && log.threads[k] >= want_nb)
            s.reached_after_ns = log.at_ns[k] - since_ns;
    }
    return s;
}

// A run of a world of workers_nb workers for run_ns, its plans logged.
void logged_run(const world_ptr& w, plan_log* log, int64_t run_ns) {
    const picture g(graphics_offscreen_init(w->board->width, w->board->height));
    log->stop_ns = monotonic_ns() + run_ns;
    const frame_hooks hooks{log, log_begun, log_still, nullptr};
    run r;
    run_start(&r, w.get(), g.get(), INT64_MAX);
    run_frames(&r, &hooks);
    run_join(&r);
}

void text_write(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A cgroup of the test's own under the process's cgroup of the CPU controller, with the process
// in it, or a reason why none could be made; the process goes back and the cgroup is removed with
// it, whatever the test did.
struct quota_group {
    fs::path home;  // the process's cgroup before
    fs::path dir;
    bool v2 = false;
    std::string why_not;

    quota_group() {
        const auto s = std::make_unique<cores_source>();
        cores_source_self(s.get());
        for (int32_t k = 0; k < s->groups_nb && dir.empty(); k++) {
            const cgroup_cpu* g = &s->groups[k];
            const fs::path at = g->dir;
            const fs::path made = at / ("blobule-test-" + std::to_string(getpid()));
            if (g->v2 && !fs::exists(at / "cgroup.controllers"))
                continue;
            if (mkdir(made.c_str(), 0755) != 0) {
                why_not = "cannot make a cgroup in " + at.string();
                continue;
            }
            const bool limited =
                g->v2 ? fs::exists(made / "cpu.max") : fs::exists(made / "cpu.cfs_quota_us");
            if (!limited || !enter(made)) {
                rmdir(made.c_str());
                why_not = "a cgroup made in " + at.string() + " takes no CPU quota or no process";
                continue;
            }
            home = at;
            dir = made;
            v2 = g->v2;
        }
        if (dir.empty() && why_not.empty())
            why_not = "no cgroup hierarchy of the CPU controller is mounted";
    }
    ~quota_group() {
        if (dir.empty())
            return;
        EXPECT_TRUE(enter(home)) << "the process could not go back to " << home;
        EXPECT_EQ(rmdir(dir.c_str()), 0) << dir;
    }
    static bool enter(const fs::path& group) {
        std::ofstream procs(group / "cgroup.procs");
        procs << getpid() << std::flush;
        return procs.good();
    }
    void quota_set(int64_t quota_us, int64_t period_us) const {
        if (v2) {
            text_write(dir / "cpu.max", std::to_string(quota_us) + " " + std::to_string(period_us));
        } else {
            text_write(dir / "cpu.cfs_period_us", std::to_string(period_us));
            text_write(dir / "cpu.cfs_quota_us", std::to_string(quota_us));
        }
    }
};

// The threads of the process, each pinned to set.
void process_pin(const cpu_set_t* set) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        sched_setaffinity(tid, sizeof *set, set);
    }
}

// The affinity of every thread of the process as it was, given back with it.
struct affinity_kept {
    cpu_set_t had;
    affinity_kept() { sched_getaffinity(0, sizeof had, &had); }
    ~affinity_kept() { process_pin(&had); }
};

// The first n CPUs of set.
cpu_set_t cpus_first(const cpu_set_t* set, int32_t n) {
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < n; cpu++)
        if (CPU_ISSET(cpu, set))
            CPU_SET(cpu, &first);
    return first;
}

constexpr int64_t second_ns = 1'000'000'000;

}  // namespace

// A run in a cgroup whose quota is two CPUs runs two threads at most, however many cores its
// affinity gives it; the quota raised, its team grows to the new cores within a second, among the
// threads it started with.
TEST(cores, a_run_in_a_quota_keeps_to_it_and_follows_it_raised) {
    if (affinity_nb() < 6)
        GTEST_SKIP() << "needs 6 cores at least, has " << affinity_nb();
    quota_group group;
    if (!group.why_not.empty())
        GTEST_SKIP() << group.why_not;
    group.quota_set(200000, 100000);
    const world_ptr w = world_make(320, 180, 400, 8);
    world* x = w.get();
    plan_log log{};
    log.context = &group;
    log.act = [](plan_log* l, int64_t) {
        if (l->acted_ns == 0 && monotonic_ns() > l->stop_ns - 2 * second_ns) {
            static_cast<quota_group*>(l->context)->quota_set(500000, 100000);
            l->acted_ns = monotonic_ns();
        }
    };
    logged_run(w, &log, 3 * second_ns);
    ASSERT_GT(log.acted_ns, 0);
    // Only the frames before the quota was raised: the first of them see the quota of two.
    int32_t most_before = 0;
    for (size_t k = 0; k < log.threads.size() && log.at_ns[k] < log.acted_ns; k++)
        most_before = std::max(most_before, log.threads[k]);
    // No more than two: fewer on a machine so busy that the team lacks even those.
    EXPECT_GE(most_before, 1);
    EXPECT_LE(most_before, 2) << "a quota of 2 CPUs on " << affinity_nb() << " cores";
    // Five CPUs: a thread a core, one core left to spare.
    const plan_summary raised = plan_since(log, log.acted_ns, 4);
    EXPECT_EQ(x->cores_seen.quota, 5.0);
    EXPECT_EQ(x->cores_seen.cores_nb, 5);
    EXPECT_EQ(raised.most_nb, 4);
    EXPECT_GE(raised.reached_after_ns, 0) << "the team never grew to the raised quota";
    EXPECT_LT(raised.reached_after_ns, second_ns);
}

// A run started on two cores and given more grows its team to them within a second, among the
// threads it started with; given fewer again, it keeps to them.
TEST(cores, a_run_given_more_cores_grows_its_team_to_them) {
    const affinity_kept kept;
    if (CPU_COUNT(&kept.had) < 6)
        GTEST_SKIP() << "needs 6 cores at least, has " << CPU_COUNT(&kept.had);
    const cpu_set_t two = cpus_first(&kept.had, 2);
    const cpu_set_t six = cpus_first(&kept.had, 6);
    process_pin(&two);
    const world_ptr w = world_make(320, 180, 400, 8);
    world* x = w.get();
    const int32_t kept_nb = x->threads_nb;
    EXPECT_EQ(kept_nb, std::min(9, cores_online())) << "threads kept for the cores to come";
    struct moves {
        cpu_set_t six, two;
        int64_t widened_ns, narrowed_ns;
    } m{six, two, 0, 0};
    plan_log log{};
    log.context = &m;
    log.act = [](plan_log* l, int64_t) {
        auto* mv = static_cast<moves*>(l->context);
        const int64_t now = monotonic_ns();
        if (mv->widened_ns == 0 && now > l->stop_ns - 3 * second_ns) {
            process_pin(&mv->six);
            mv->widened_ns = now;
        } else if (mv->narrowed_ns == 0 && now > l->stop_ns - 1 * second_ns) {
            process_pin(&mv->two);
            mv->narrowed_ns = now;
        }
    };
    logged_run(w, &log, 4 * second_ns);
    ASSERT_GT(m.widened_ns, 0);
    ASSERT_GT(m.narrowed_ns, 0);
    int32_t most_first = 0;
    for (size_t k = 0; k < log.threads.size() && log.at_ns[k] < m.widened_ns; k++)
        most_first = std::max(most_first, log.threads[k]);
    // No more than two: fewer on a machine so busy that the team lacks even those.
    EXPECT_GE(most_first, 1);
    EXPECT_LE(most_first, 2);
    // Six cores: a thread a core, one left to spare.
    const plan_summary widened = plan_since(log, m.widened_ns, 5);
    EXPECT_GE(widened.reached_after_ns, 0) << "the team never grew past " << widened.most_nb;
    EXPECT_LT(widened.reached_after_ns, second_ns);
    EXPECT_EQ(widened.most_nb, 5);
    // A quarter of a second for the look, a little more for the frame it comes in.
    int32_t most_last = 0;
    for (size_t k = 0; k < log.threads.size(); k++)
        if (log.at_ns[k] > m.narrowed_ns + second_ns / 2)
            most_last = std::max(most_last, log.threads[k]);
    EXPECT_GE(most_last, 1);
    EXPECT_LE(most_last, 2);
    EXPECT_EQ(x->threads_nb, kept_nb);
}

namespace {

// The busy cores of each CPU of set over a look of look_ns.
std::vector<double> cpus_busy(const cpu_set_t* set, int64_t look_ns) {
    const auto before = std::make_unique<cpu_ticks>();
    const auto after = std::make_unique<cpu_ticks>();
    std::vector<double> busy(CPU_SETSIZE, 0.0);
    if (!cpu_ticks_read(before.get(), "/proc/stat"))
        return busy;
    std::this_thread::sleep_for(std::chrono::nanoseconds(look_ns));
    cpu_ticks_read(after.get(), "/proc/stat");
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, set))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        busy[cpu] = cpu_ticks_busy(before.get(), after.get(), &one);
    }
    return busy;
}

}  // namespace

// The first team counts only the load on the CPUs the run may use: four tasks on two CPUs beside
// a run pinned to idle ones take none of its threads.
TEST(cores, the_first_team_counts_only_the_load_on_its_own_cpus) {
    const affinity_kept kept;
    if (CPU_COUNT(&kept.had) < 6)
        GTEST_SKIP() << "needs 6 cores at least, has " << CPU_COUNT(&kept.had);
    // The quietest CPUs for the run, two others for the load beside it.
    const std::vector<double> busy = cpus_busy(&kept.had, 200'000'000);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &kept.had))
            cpus.push_back(cpu);
    std::sort(cpus.begin(), cpus.end(), [&](int a, int b) { return busy[a] < busy[b]; });
    // Few, so that they may be found idle on a machine at work.
    const int32_t run_nb = 4;
    cpu_set_t run_set, load_set;
    CPU_ZERO(&run_set);
    CPU_ZERO(&load_set);
    for (int32_t k = 0; k < run_nb; k++)
        CPU_SET(cpus[k], &run_set);
    CPU_SET(cpus[cpus.size() - 1], &load_set);
    CPU_SET(cpus[cpus.size() - 2], &load_set);

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    for (int k = 0; k < 4; k++)
        load.emplace_back([&done, &load_set] {
            sched_setaffinity(0, sizeof load_set, &load_set);
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    sched_setaffinity(0, sizeof run_set, &run_set);
    const world_ptr w = world_make(320, 180, 400, 16);
    // Two short runs, their look at the load between two looks of the test's own.
    const std::vector<double> busy_before = cpus_busy(&run_set, 100'000'000);
    std::vector<int32_t> firsts;
    for (int k = 0; k < 2; k++) {
        plan_log log{};
        logged_run(w, &log, 0);
        firsts.push_back(log.threads.at(0));
    }
    const std::vector<double> busy_after = cpus_busy(&run_set, 100'000'000);
    done = true;
    for (std::thread& t : load)
        t.join();
    double others = 0;
    for (const std::vector<double>* b : {&busy_before, &busy_after}) {
        double sum = 0;
        for (double one : *b)
            sum += one;
        others = std::max(others, sum);
    }
    if (others > 0.4)
        GTEST_SKIP() << "SKIPPED: other work reached the CPUs the test keeps for the run ("
                     << others << " of a core)";
    const int32_t free_first = thread_plan_threads_first(16, run_nb);
    for (int32_t first : firsts)
        EXPECT_EQ(first, free_first) << run_nb << " idle CPUs beside 2 busy ones, 4 tasks on them";
}

#include "run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "frame.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

// The hooks as they were called: which, and for which frame.
struct calls {
    std::vector<std::pair<char, int64_t>> seen;
    int64_t last_at;  // the frame whose still hook ends the run, or -1
};

void begun(void* context, display_side*, int64_t frame) {
    static_cast<calls*>(context)->seen.emplace_back('b', frame);
}

bool still(void* context, display_side*, int64_t frame) {
    auto* c = static_cast<calls*>(context);
    c->seen.emplace_back('s', frame);
    return frame == c->last_at;
}

void shown(void* context, display_side*, int64_t frame) {
    static_cast<calls*>(context)->seen.emplace_back('a', frame);
}

}  // namespace

// Every frame calls its hooks in order, before, then before D5, then after it; the run ends
// after frames_nb frames or with the frame a hook ends it in, and every thread of the run has
// then run exactly those frames.
TEST(run, runs_its_frames_with_their_hooks_and_ends_every_thread_together) {
    struct test_case {
        int64_t frames_nb;
        int64_t last_at;
        int32_t workers_nb;
        int64_t ran_nb;
    };
    const test_case cases[] = {
        {0, -1, 1, 0}, {1, -1, 1, 1},        {5, -1, 3, 5}, {INT64_MAX, 3, 1, 4},
        {6, 0, 2, 1},  {INT64_MAX, 7, 4, 8}, {3, 9, 2, 3},
    };
    for (const test_case& t : cases) {
        const std::string name = std::to_string(t.frames_nb) + " frames, the last at " +
                                 std::to_string(t.last_at) + ", " + std::to_string(t.workers_nb) +
                                 " workers";
        uint32_t seed = 3;
        const world_ptr w(world_init(t.workers_nb, 64, 36, seed, 30, 40, 0.1, 0.1, 0.5, 0.5));
        const picture g(graphics_offscreen_init(64, 36));
        const uint32_t seed_before = *w->workers[0].seed;
        calls c{{}, t.last_at};
        const frame_hooks hooks{&c, begun, still, shown};
        run r;
        run_start(&r, w.get(), g.get(), t.frames_nb);
        run_frames(&r, &hooks);
        EXPECT_EQ(run_join(&r), nullptr) << name;

        std::vector<std::pair<char, int64_t>> expected;
        for (int64_t frame = 0; frame < t.ran_nb; frame++)
            for (char hook : {'b', 's', 'a'})
                expected.emplace_back(hook, frame);
        EXPECT_EQ(c.seen, expected) << name;
        const world* x = w.get();
        for (int32_t f = 0; f < thread_plan_threads_nb(&x->plan); f++)
            EXPECT_EQ(x->threads[f].clock.frame, t.ran_nb) << name << ", frame thread " << f;
        EXPECT_EQ(x->frames_done, t.ran_nb) << name;
        EXPECT_EQ(w->sync->stop, 1) << name;
        // A run of no frame leaves the world as set up; any frame draws on the generators.
        EXPECT_EQ(*w->workers[0].seed == seed_before, t.ran_nb == 0) << name;
    }
}

// A plan of n threads: the display thread in the team while the workers are at least as many
// as the threads, unless it must stay free of shares; the crew every thread. A world keeps a
// thread a worker and the display thread, no more than the cores (two at least), and starts
// with one core left to spare on a machine of more than two.
TEST(thread_plan, the_threads_of_a_plan_and_of_a_world) {
    struct plan_case {
        int32_t workers_nb, threads_nb;
        bool display_free;
        int32_t team_nb;
        bool display_in_team;
    };
    const plan_case plans[] = {
        {1, 2, false, 1, false},    {1, 1, false, 1, true},  {1, 1, true, 1, false},
        {4, 5, false, 4, false},    {4, 9, false, 4, false}, {14, 14, false, 14, true},
        {14, 15, false, 14, false}, {14, 9, false, 9, true}, {20, 14, false, 14, true},
        {20, 14, true, 13, false},  {5, 1, true, 1, false},
    };
    for (const plan_case& t : plans) {
        const std::string name = std::to_string(t.workers_nb) + " workers, " +
                                 std::to_string(t.threads_nb) + " threads" +
                                 (t.display_free ? ", display free" : "");
        const thread_plan p = thread_plan_make(t.workers_nb, t.threads_nb, t.display_free);
        EXPECT_EQ(p.team_nb, t.team_nb) << name;
        EXPECT_EQ(p.display_in_team, t.display_in_team) << name;
        EXPECT_EQ(p.crew_nb, thread_plan_threads_nb(&p)) << name;
        for (int32_t f = 0; f < thread_plan_threads_nb(&p); f++) {
            const int32_t team = thread_plan_team_of(&p, f);
            EXPECT_EQ(team < 0, f == 0 && !p.display_in_team) << name << ", thread " << f;
            if (team >= 0) {
                EXPECT_EQ(thread_plan_team_thread(&p, team), f) << name << ", thread " << f;
            }
        }
    }
    struct world_case {
        int32_t workers_nb, cores_nb, threads_max, threads_first;
    };
    const world_case worlds[] = {{1, 15, 2, 2}, {4, 15, 5, 5}, {14, 15, 15, 14}, {20, 15, 15, 14},
                                 {3, 2, 2, 2},  {1, 1, 2, 1},  {5, 3, 3, 2}};
    for (const world_case& t : worlds) {
        const std::string name =
            std::to_string(t.workers_nb) + " workers, " + std::to_string(t.cores_nb) + " cores";
        EXPECT_EQ(thread_plan_threads_max(t.workers_nb, t.cores_nb), t.threads_max) << name;
        EXPECT_EQ(thread_plan_threads_first(t.workers_nb, t.cores_nb), t.threads_first) << name;
    }
}

namespace {

std::vector<std::string> runs_task_ids() {
    std::vector<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.push_back(e->d_name);
        closedir(d);
    }
    return ids;
}

// The names of this process's threads, as top -H shows them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const std::string& tid : runs_task_ids()) {
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Until every worker thread that the world keeps is named after its worker, or a second.
bool names_seen(void* context, display_side* d, int64_t) {
    auto* seen = static_cast<std::vector<std::string>*>(context);
    const world* w = d->world;
    for (int i = 0; i < 100; i++) {
        *seen = thread_names();
        bool all = true;
        for (int32_t f = 1; f < w->threads_nb; f++)
            all = all &&
                  std::count(seen->begin(), seen->end(), "blobule w" + std::to_string(f - 1)) == 1;
        if (all)
            break;
        usleep(10'000);
    }
    return true;
}

}  // namespace

// top -H shows each thread of a run after its job: the thread of worker i as "blobule w<i>".
TEST(run, threads_are_named_after_their_job) {
    uint32_t seed = 3;
    const world_ptr w(world_init(3, 64, 36, seed, 30, 40, 0.1, 0.1, 0.5, 0.5));
    const picture g(graphics_offscreen_init(64, 36));
    std::vector<std::string> seen;
    const frame_hooks hooks{&seen, nullptr, names_seen, nullptr};
    run r;
    run_start(&r, w.get(), g.get(), 1);
    run_frames(&r, &hooks);
    run_join(&r);
    ASSERT_GE(w->threads_nb, 2);
    for (int32_t f = 1; f < w->threads_nb; f++)
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "blobule w" + std::to_string(f - 1)), 1)
            << "worker " << f - 1;
}

#include "run.h"

#include <gtest/gtest.h>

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
        const world_ptr w(workers_init(t.workers_nb, 64, 36, &seed, 30, 40, 0.1, 0.1, 0.5, 0.5));
        const picture g(graphics_offscreen_init(64, 36));
        const uint32_t seed_before = *w[0].seed;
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
        const world* x = world_of(w);
        for (int32_t f = 0; f < thread_plan_threads_nb(&x->plan); f++)
            EXPECT_EQ(x->threads[f].clock.frame, t.ran_nb) << name << ", frame thread " << f;
        EXPECT_EQ(x->frames_done, t.ran_nb) << name;
        EXPECT_EQ(w[0].sync->stop, 1) << name;
        // A run of no frame leaves the world as set up; any frame draws on the generators.
        EXPECT_EQ(*w[0].seed == seed_before, t.ran_nb == 0) << name;
    }
}

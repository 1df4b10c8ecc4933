// The choice of a run's threads, window by window: frames of a given length and what their
// threads measured go in, the threads of the frames to come come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "team_control.h"

using namespace blobule;

namespace {

// What the frames of one window were like: how long each took, how much of the window the
// busiest thread worked, and how many threads lost their cores.
struct window_kind {
    int64_t frame_ns;
    double busiest_share;
    int32_t preempted_nb;
};

// Frames of kind k until one ends a window, measured as k says; the threads of the frames to
// come after it.
struct driver {
    team_control c;
    int64_t now_ns = 0;
    int64_t frames_nb = 0;
    bool measured = false;

    driver(int32_t min, int32_t max, int32_t first) { team_control_init(&c, min, max, first, 0); }

    int32_t window(const window_kind& k) {
        const int64_t start_ns = now_ns;
        for (int32_t guard = 0; guard < 10000; guard++) {
            now_ns += k.frame_ns;
            frames_nb++;
            const bool ends = measured;
            team_measures m{
                static_cast<int64_t>(k.busiest_share * static_cast<double>(now_ns - start_ns)),
                k.preempted_nb};
            const team_next next = team_control_frame_end(&c, now_ns, false, ends ? &m : nullptr);
            measured = next.measured;
            if (ends)
                return next.threads_nb;
        }
        ADD_FAILURE() << "no window ended";
        return c.threads_nb;
    }
};

const window_kind calm{1'000'000, 0.9, 0};

}  // namespace

// Windows of a few milliseconds and a few frames at least: short frames make long windows of
// frames, long frames windows of few.
TEST(team_control, a_window_lasts_a_few_milliseconds_and_frames) {
    for (int64_t frame_ns : {int64_t{100'000}, int64_t{1'000'000}, int64_t{30'000'000}}) {
        driver d(1, 8, 8);
        d.window(calm);  // the first window begins with the run
        const int64_t before = d.frames_nb, start_ns = d.now_ns;
        d.window(window_kind{frame_ns, 0.9, 0});
        const int64_t frames_nb = d.frames_nb - before;
        EXPECT_GE(frames_nb, 3) << frame_ns << " ns frames";
        EXPECT_GE(d.now_ns - start_ns, 4'000'000) << frame_ns << " ns frames";
        EXPECT_LE(d.now_ns - start_ns, 4'000'000 + 3 * frame_ns) << frame_ns << " ns frames";
    }
}

// A crowded window, in which threads lost their cores while the busiest thread waited for a good
// part of it, shrinks the team at once by half of them, one at least, down to the least; a lost
// core that nobody waited for shrinks nothing.
TEST(team_control, a_crowded_window_shrinks_the_team_at_once) {
    struct shrink_case {
        int32_t min, threads;
        window_kind k;
        int32_t after;
    };
    const shrink_case cases[] = {
        {1, 10, {1'000'000, 0.5, 4}, 8}, {1, 10, {1'000'000, 0.5, 1}, 9},
        {1, 10, {1'000'000, 0.5, 7}, 6}, {1, 10, {1'000'000, 0.95, 6}, 10},
        {2, 3, {1'000'000, 0.3, 6}, 2},  {1, 1, {1'000'000, 0.3, 1}, 1},
    };
    for (const shrink_case& s : cases) {
        driver d(s.min, 14, s.threads);
        const std::string what = std::to_string(s.threads) + " threads, " +
                                 std::to_string(s.k.preempted_nb) + " lost, busiest " +
                                 std::to_string(s.k.busiest_share);
        EXPECT_EQ(d.window(s.k), s.after) << what;
    }
}

// After calm windows the team tries a thread more for one window: kept when the frames come
// sooner, given back when they do not or when the try finds the machine crowded, and each try
// given back doubles the calm windows before the next.
TEST(team_control, the_team_grows_by_trial_and_backs_off) {
    driver d(1, 12, 6);
    EXPECT_EQ(d.window(calm), 6);
    EXPECT_EQ(d.window(calm), 7) << "two calm windows: a try";
    EXPECT_EQ(d.window(window_kind{900'000, 0.9, 0}), 7) << "sooner: kept";
    EXPECT_EQ(d.window(calm), 7);
    EXPECT_EQ(d.window(calm), 8) << "calm again: another try";
    EXPECT_EQ(d.window(window_kind{990'000, 0.9, 0}), 7) << "hardly sooner: given back";
    const int64_t changes_nb = d.c.changes_nb;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d.window(calm), 7) << "four calm windows before the next try, not two";
    EXPECT_EQ(d.window(calm), 8);
    EXPECT_EQ(d.window(window_kind{500'000, 0.5, 3}), 7) << "crowded: given back";
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(d.window(calm), 7) << "eight calm windows";
    EXPECT_EQ(d.window(calm), 8);
    EXPECT_EQ(d.c.changes_nb, changes_nb + 3);
}

// The team never grows past the threads the world keeps.
TEST(team_control, the_team_stays_within_its_bounds) {
    driver d(1, 4, 4);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(d.window(window_kind{1'000'000 - 10'000 * i, 0.9, 0}), 4);
    EXPECT_EQ(d.c.changes_nb, 0);
}

// Paced frames sleep through most of their time: they are never measured, and the team stays as
// it is however long the run is paced.
TEST(team_control, paced_frames_change_nothing) {
    team_control c;
    team_control_init(&c, 2, 8, 5, 0);
    for (int64_t frame = 1; frame <= 1000; frame++) {
        const team_next next = team_control_frame_end(&c, frame * 33'000'000, true, nullptr);
        EXPECT_FALSE(next.measured);
        EXPECT_EQ(next.threads_nb, 5);
    }
    EXPECT_EQ(c.changes_nb, 0);
}

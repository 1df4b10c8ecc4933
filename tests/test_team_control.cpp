// The choice of a run's threads, window by window: frames of a given length and the cores their
// threads lacked go in, the threads of the frames to come come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "team_control.h"

using namespace blobule;

namespace {

// What the frames of one window were like: how long each took, and the cores the team lacked.
struct window_kind {
    int64_t frame_ns;
    double lacking;
};

// Runs frames of one kind until one ends a window, measured as the kind says.
struct driver {
    team_control c;
    int64_t now_ns = 0;
    int64_t frames_nb = 0;
    bool measured = false;

    driver(int32_t min, int32_t max, int32_t first) { team_control_init(&c, min, max, first, 0); }

    // The threads of the frames after the window.
    int32_t window(const window_kind& k) {
        const int64_t start_ns = now_ns;
        for (int32_t guard = 0; guard < 10000; guard++) {
            now_ns += k.frame_ns;
            frames_nb++;
            const bool ends = measured;
            const team_measures m{
                static_cast<int64_t>(k.lacking * static_cast<double>(now_ns - start_ns))};
            const team_next next = team_control_frame_end(&c, now_ns, false, ends ? &m : nullptr);
            measured = next.measured;
            if (ends)
                return next.threads_nb;
        }
        ADD_FAILURE() << "no window ended";
        return c.threads_nb;
    }

    // Past the first window, which holds the threads' start and is not judged.
    driver& started() {
        const int32_t had = c.threads_nb;
        EXPECT_EQ(window(window_kind{1'000'000, 9.0}), had) << "the first window judged";
        return *this;
    }
};

const window_kind calm{1'000'000, 0.0};

}  // namespace

// Windows of a few milliseconds and a few frames at least: short frames make long windows of
// frames, long frames windows of few.
TEST(team_control, a_window_lasts_a_few_milliseconds_and_frames) {
    for (int64_t frame_ns : {int64_t{100'000}, int64_t{1'000'000}, int64_t{30'000'000}}) {
        driver d(1, 8, 8);
        d.started();
        const int64_t before = d.frames_nb, start_ns = d.now_ns;
        d.window(window_kind{frame_ns, 0.1});
        const int64_t frames_nb = d.frames_nb - before;
        EXPECT_GE(frames_nb, 3) << frame_ns << " ns frames";
        EXPECT_GE(d.now_ns - start_ns, 4'000'000) << frame_ns << " ns frames";
        EXPECT_LE(d.now_ns - start_ns, 4'000'000 + 3 * frame_ns) << frame_ns << " ns frames";
    }
}

// A window that lacked half a core or more tries at once as many threads fewer as cores were
// lacking, one at least, half the team at most, and never fewer than the least.
TEST(team_control, a_crowded_window_tries_fewer_threads_at_once) {
    struct shrink_case {
        int32_t min, threads;
        double lacking;
        int32_t tried;
    };
    const shrink_case cases[] = {
        {1, 10, 0.4, 10}, {1, 10, 0.6, 9}, {1, 10, 2.4, 8}, {1, 10, 3.6, 6},
        {1, 10, 9.0, 5},  {2, 3, 2.0, 2},  {1, 1, 3.0, 1},
    };
    for (const shrink_case& s : cases) {
        driver d(s.min, 14, s.threads);
        d.started();
        EXPECT_EQ(d.window(window_kind{1'000'000, s.lacking}), s.tried)
            << s.threads << " threads, " << s.lacking << " cores lacking";
    }
}

// A try of fewer threads is kept unless the frames came later, or more than a tenth later when
// the window that ran it was calm; given back, the next try of fewer waits for two crowded windows,
// then four, and a try kept brings that back to one.
TEST(team_control, fewer_threads_are_kept_unless_the_frames_come_later) {
    struct judged_case {
        window_kind tried;
        int32_t after;
    };
    const judged_case cases[] = {
        {{990'000, 1.0}, 7},    // sooner, though still crowded: kept
        {{1'050'000, 1.0}, 8},  // later and still crowded: given back
        {{1'050'000, 0.0}, 7},  // a little later, but calm: kept
        {{1'050'000, 0.3}, 8},  // a little later, no longer crowded but not calm: given back
        {{1'200'000, 0.0}, 8},  // far later: given back
    };
    for (const judged_case& j : cases) {
        driver d(1, 14, 8);
        d.started();
        ASSERT_EQ(d.window(window_kind{1'000'000, 1.0}), 7);
        EXPECT_EQ(d.window(j.tried), j.after) << j.tried.frame_ns << " ns, " << j.tried.lacking;
    }
    driver d(1, 14, 8);
    d.started();
    const window_kind crowded{1'000'000, 1.0}, worse{1'200'000, 1.0};
    ASSERT_EQ(d.window(crowded), 7);
    ASSERT_EQ(d.window(worse), 8) << "given back";
    EXPECT_EQ(d.window(crowded), 8) << "one crowded window is not enough now";
    EXPECT_EQ(d.window(crowded), 7) << "two are";
    ASSERT_EQ(d.window(worse), 8);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d.window(crowded), 8) << "four crowded windows, not " << i + 1;
    EXPECT_EQ(d.window(crowded), 7);
    EXPECT_EQ(d.window(window_kind{900'000, 0.0}), 7) << "kept";
    EXPECT_EQ(d.window(crowded), 6) << "one crowded window is enough again";
}

// After two calm windows the team tries a thread more: kept only when the frames come sooner
// and the window is not crowded; each try given back doubles the calm windows before the next.
TEST(team_control, more_threads_are_tried_after_calm_windows) {
    driver d(1, 12, 6);
    d.started();
    EXPECT_EQ(d.window(calm), 6);
    EXPECT_EQ(d.window(calm), 7) << "two calm windows: a try";
    EXPECT_EQ(d.window(window_kind{900'000, 0.0}), 7) << "sooner: kept";
    EXPECT_EQ(d.window(calm), 7);
    EXPECT_EQ(d.window(calm), 8) << "calm again: another try";
    EXPECT_EQ(d.window(window_kind{995'000, 0.0}), 7) << "hardly sooner: given back";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(d.window(calm), 7) << "four calm windows before the next try, not " << i + 1;
    EXPECT_EQ(d.window(calm), 8);
    EXPECT_EQ(d.window(window_kind{500'000, 0.7}), 7) << "crowded: given back";
    EXPECT_EQ(d.window(window_kind{1'000'000, 0.3}), 7) << "neither crowded nor calm";
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(d.window(calm), 7) << "eight calm windows in a row, not " << i + 1;
    EXPECT_EQ(d.window(calm), 8);
}

// The team never grows past the threads the world keeps, and every change is counted.
TEST(team_control, the_team_stays_within_its_bounds) {
    driver d(1, 4, 4);
    d.started();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(d.window(window_kind{1'000'000 - 10'000 * i, 0.0}), 4);
    EXPECT_EQ(d.c.changes_nb, 0);
    EXPECT_EQ(d.window(window_kind{1'000'000, 1.0}), 3);
    EXPECT_EQ(d.window(window_kind{2'000'000, 1.0}), 4);
    EXPECT_EQ(d.c.changes_nb, 2);
}

// A bound that grows as the run's cores do takes the team to it at once, one that shrinks cuts the
// team to it, and either drops the try under way: its frames were measured on other cores.
TEST(team_control, the_bound_follows_the_cores) {
    driver d(1, 2, 2);
    d.started();
    team_control_bound(&d.c, 5);
    EXPECT_EQ(d.window(calm), 5) << "grown";
    team_control_bound(&d.c, 3);
    EXPECT_EQ(d.window(calm), 3) << "shrunk";
    team_control_bound(&d.c, 0);
    EXPECT_EQ(d.c.threads_max, 1) << "never below the least";
    team_control_bound(&d.c, 6);
    ASSERT_EQ(d.window(window_kind{1'000'000, 1.0}), 5) << "a try of fewer";
    team_control_bound(&d.c, 8);
    EXPECT_EQ(d.window(window_kind{2'000'000, 0.0}), 8) << "the try dropped, not given back to 6";
    team_control_bound(&d.c, 4);
    EXPECT_EQ(d.c.threads_nb, 4);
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

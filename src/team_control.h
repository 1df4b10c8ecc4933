// How many threads the frames to come have, chosen between frames from what the frames before
// measured, so that a run's threads are no more than the cores it really gets. A thread that
// loses its core holds every other thread at the next barrier until it has it back, several
// times a frame; the team is the better for a thread fewer.
//
// The frames are measured in windows of a few milliseconds. In the last frame of each, every
// thread of the team counts the times it lost its core to another task since the window began
// (getrusage) and the time it spent working rather than waiting. A window in which threads lost
// their cores while the busiest thread waited for a good part of it is crowded: the team shrinks
// at once, by half the threads that lost their cores, at least one. After calm windows, the team
// tries a thread more for a window: it keeps it if the frames came faster and no core was lost,
// and otherwise goes back, waiting twice as many calm windows before the next try.
#pragma once

#include <cstdint>

namespace blobule {

// What the threads of a window's last frame measured of the window.
struct team_measures {
    int64_t busiest_work_ns;       // the most any thread spent in steps, not in waits
    int32_t preempted_threads_nb;  // threads that lost their core at least once
};

// The plan of the next frame, as far as the team's choice goes.
struct team_next {
    int32_t threads_nb;
    bool measured;  // the frame ends a window: its threads measure it
};

struct team_control {
    int32_t threads_min, threads_max;
    int32_t threads_nb;  // of the frames to come
    int64_t window_start_ns;
    int64_t window_frames_nb;  // completed in the window under way
    int64_t frame_ns;          // what a frame took, as the last window found
    int32_t calm_nb;           // windows in a row that were not crowded
    int32_t calm_needed_nb;    // before the next try of a thread more
    int32_t trial_from;        // the threads before the try under way, 0 when none is
    int64_t trial_base_ns;     // a frame's time before it
    int64_t changes_nb;        // times threads_nb changed
};

void team_control_init(team_control* c, int32_t threads_min, int32_t threads_max,
                       int32_t threads_first, int64_t now_ns);
// At the end of every frame, with what its threads measured when it ended a window (null
// otherwise). A paced frame, whose waits hold the sleep of its pacing, begins the window again.
team_next team_control_frame_end(team_control* c, int64_t now_ns, bool paced,
                                 const team_measures* m);

}  // namespace blobule

// How many threads the frames to come have, chosen between frames from what the frames before
// measured, so that a run's threads are no more than the cores it really gets. A thread that
// loses its core holds every other thread at the next barrier until it has it back, several
// times a frame: the team is the better for a thread fewer.
//
// The frames are measured in windows of a few milliseconds. In the last frame of each, every
// thread of the team takes the time it wanted a core and had none since the window began: its
// wall time less its CPU time and its sleep in waits, counted when it lost its core to another
// task in the window (an involuntary switch) or while the machine's host takes cores from the
// machine (steal). Summed over the threads and divided by the window, that is the cores the team
// lacked. Each change is a try, judged by the window that runs it:
//   - a window that lacked half a core or more tries as many threads fewer as cores were lacking
//     (one at least, half the team at most); the try is kept unless a frame came more than a
//     hundredth later, or more than a tenth later when the window that ran it was calm;
//   - after calm windows (less than a fifth of a core lacking), a thread more, kept only if a
//     frame came a hundredth sooner and the window was not crowded.
// A try given back doubles the windows to wait for before the next try the same way; one kept
// resets it. The first window, which holds the threads' start, is not judged, and paced frames,
// whose waits hold the pacing's sleep, are not measured at all.
#pragma once

#include <cstdint>

namespace blobule {

// What the threads of a window's last frame measured of the window.
struct team_measures {
    int64_t lost_ns;  // summed over the threads: the time each wanted a core and had none
};

// The plan of the next frame, as far as the team's choice goes.
struct team_next {
    int32_t threads_nb;
    bool measured;  // the frame ends a window: its threads measure it
};

// The two ways a try may go.
enum team_way : int32_t { team_fewer, team_more };

struct team_control {
    int32_t threads_min, threads_max;
    int32_t threads_nb;  // of the frames to come
    int64_t window_start_ns;
    int64_t window_frames_nb;  // completed in the window under way
    int64_t frame_ns;          // what a frame took, as the last window found
    double lacking;            // the cores the team lacked, as the last window found
    int64_t windows_nb;        // windows measured
    int32_t trial_from;        // the threads before the try under way, 0 when none is
    int64_t trial_base_ns;     // a frame's time before it
    // By way: the windows of the kind that calls for a try (crowded, or calm) to wait for before
    // the next try, and those waited for in a row.
    int32_t wait_nb[2];
    int32_t waited_nb[2];
    int64_t changes_nb;  // times threads_nb changed
};

void team_control_init(team_control* c, int32_t threads_min, int32_t threads_max,
                       int32_t threads_first, int64_t now_ns);
// The most threads the team may have from now on, as the run's cores change. A bound that grows
// takes the team to it at once: cores just given are more often free than not, and a team that
// grew by tries would take many windows to reach them. A smaller bound cuts the team to it. Either
// way a try under way is dropped, its frames measured on other cores.
void team_control_bound(team_control* c, int32_t threads_max);
// At the end of every frame, with what its threads measured when it ended a window (null
// otherwise). A paced frame, whose waits hold the sleep of its pacing, begins the window again.
team_next team_control_frame_end(team_control* c, int64_t now_ns, bool paced,
                                 const team_measures* m);

}  // namespace blobule

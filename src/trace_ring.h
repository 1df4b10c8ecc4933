// Where a thread keeps the steps it timed until the trace's writer (trace.h) takes them: a ring
// per thread, which that thread alone fills and the writer alone empties, handing the events
// over through two counters and no lock. An event that finds its ring full is dropped and
// counted, and the trace says how many were.
#pragma once

#include <atomic>
#include <cstdint>

namespace blobule {

struct trace_event {
    int64_t begin_ns;  // CLOCK_MONOTONIC
    int64_t end_ns;
    int64_t frame;  // from 1
    int32_t step;   // a frame_step, or a counter's
    int32_t value;  // a counter's
};

// Not steps but counters: the threads of a frame's plan, as the frame begins, the cores the
// team lacked in the last window measured (team_control.h), in thousandths, as it was judged, and
// the cores the run may use, its affinity's and its quota's (cores.h), whenever they change.
inline constexpr int32_t trace_step_threads = -1;
inline constexpr int32_t trace_step_lacking = -2;
inline constexpr int32_t trace_step_cores = -3;
// Not a step of its own but a part of phase 1: one worker's share, value naming the worker, run
// by the track's thread.
inline constexpr int32_t trace_step_share = -4;

inline constexpr int32_t trace_track_room = 1024;  // events; a power of two
// Room a share leaves in its ring for the steps and counters of the frames the writer has not
// yet taken: a thread running many shares loses some of those rather than a step.
inline constexpr int32_t trace_share_reserve = 64;

struct trace_track {
    trace_event* events;          // a ring of trace_track_room events
    std::atomic<uint64_t> added;  // by the track's thread
    std::atomic<uint64_t> taken;  // by the writer
    std::atomic<uint64_t> lost;   // events the track's thread found no room for
    char name[96];
};

// By the track's thread: one step or wait of one frame.
void trace_add(trace_track* track, int32_t step, int64_t frame, int64_t begin_ns, int64_t end_ns);
// By the track's thread: worker share's part of phase 1, unless the ring has no more than
// trace_share_reserve events of room left.
void trace_share(trace_track* track, int64_t frame, int64_t begin_ns, int64_t end_ns,
                 int32_t share);
// A counter's value from at_ns on: counter is one of the trace_step counters above.
void trace_count(trace_track* track, int32_t counter, int64_t frame, int64_t at_ns, int32_t value);

}  // namespace blobule

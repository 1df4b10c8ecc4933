// The steps of a frame and the clock on which each thread of a frame times them (frame.h tells
// what each step does). Every step and every wait of a thread ends on its clock, so the clock is
// also where a trace of the run (trace_ring.h) takes each one from, and what the frame table
// prints.
#pragma once

#include <cstdint>

#include "barrier.h"

namespace blobule {

struct trace_track;

enum frame_step : int32_t {
    step_phase1,
    step_wait_phase1,  // workers_barrier; the display thread out of the team: until phase 2 opens
    step_phase2,
    step_refresh,
    step_wait_phases,  // D1
    step_apply,
    step_wait_apply,  // C2
    step_cells,
    step_count,
    step_wait_count,  // C3
    step_place,
    step_wait_place,  // C4
    step_strips,
    step_wait_end,  // D5
    frame_steps_nb
};

// What a trace and the frame table call each step; waits are named after their barrier.
const char* frame_step_name(frame_step step);
bool frame_step_is_wait(frame_step step);

// One thread's: the time it spent in each step and each wait, summed over the frames, and what
// its last wait at each barrier took, from which the barrier guesses whether the next is worth
// spinning through.
struct frame_clock {
    int64_t spent_ns[frame_steps_nb];
    int64_t mark_ns;  // when the current step began
    barrier_hint hints[frame_steps_nb];
    int64_t frame;         // the number of the frame under way, from 1
    int64_t frames_nb;     // frames the thread took part in
    trace_track* track;    // where every step and wait also goes, or null
    int64_t preempted_nb;  // times the thread lost its core to another task, at the last look
    int64_t looked_ns;     // when that look was
    int64_t slept_ns;      // asleep in its waits rather than spinning, summed
};

// A clock from zero, its track kept: before the thread's first frame.
void frame_clock_start(frame_clock* clock);
// The step under way ends now: its time is counted, and traced when the clock has a track.
void frame_clock_step(frame_clock* clock, frame_step step);
// The number of times the calling thread has lost its core to another task.
int64_t thread_preemptions_nb();
// The CPU time of the calling thread, to the nanosecond.
int64_t thread_cpu_ns();
// What /proc/stat says of the machine, or -1 where it cannot be read: the time its host has taken
// its cores from it, in clock ticks summed over the cores (steal).
struct machine_figures {
    int64_t steal_ticks;
};
machine_figures machine_figures_read();

}  // namespace blobule

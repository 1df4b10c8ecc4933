// How a frame runs: the one loop of every thread of a run, for the window program, the headless
// runner and the benchmarks alike.
//
// Threads: W workers, each holding a fixed share of the cells, and the display thread. They meet
// at workers_barrier (the W workers) and display_barrier (all W + 1), which every thread crosses
// twice a frame (D1, D5). The display thread and the first few workers also form the drawing
// crew, as many members as the board is worth and the cores allow, who meet at the crew's own
// barrier (C2 to C4) between D1 and D5:
//
//   worker:   phase 1 |WB| phase 2 |D1|                                                 |D5|
//   member:   phase 1 |WB| phase 2 |D1|  (waits)  |C2| count |C3| place |C4| strips     |D5|
//   display:                       |D1|  apply    |C2| count |C3| place |C4| strips     |D5|
//
//   phase 1   each worker moves, feeds and brings back its own cells, then files them in the cell
//             index (the set of buckets of this frame's parity). It writes its own cells and the
//             food grid, which all workers share: every slot access is atomic, clears hold
//             food_mutex, and a filled slot sets its word's bit in the food summary.
//   phase 2   each worker reads every cell through the index and queues its eat events, taking
//             its nodes from a pool of its own (reset first: the queue was emptied last frame);
//             then, while the grid stands still, it refreshes the food summary and the food rows
//             of its own columns and empties its share of the other set of buckets.
//   apply     the display thread alone empties the queue in queue order (eaters grow, victims
//             die) and turns the index over to the other set for the next frame.
//   count, place, strips
//             the crew draws the board into the picture: each member counts, then files, a share
//             of the discs by band, then members take strips of bands in turn. Drawing reads the
//             cells and the food rows and writes only pixels and each member's own scratch.
//   D5        the picture is complete. The display thread has set stop, if this is the last
//             frame, before it arrives; every thread looks at stop after D5 and leaves, or the
//             next frame begins. The window program then paces and shows the picture while the
//             workers already run the next frame's phases, which do not touch pixels.
//
// The barriers order all of this: what a thread writes before a crossing, every thread sees
// after it. So no lock guards a cell, the queue's consumer takes no lock, and stop is a plain
// flag. The queue is emptied every frame, so every pool node is free again when its worker next
// takes one.
//
// Each thread keeps a frame_clock: the time it spent in each step and each wait, summed over the
// frames, for the benchmarks, and what its last wait at each barrier took, from which the barrier
// guesses whether the next is worth spinning through. Every step and wait ends in the clock, so
// the clock is also where a trace of the run (trace.h) takes each one from. When the window program
// sleeps between frames (sync's paced), nothing is hurried and every wait sleeps.
#pragma once

#include <cstdint>

#include "barrier.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

enum frame_step : int32_t {
    step_phase1,
    step_wait_phase1,  // workers_barrier
    step_phase2,
    step_wait_phases,  // D1
    step_apply,
    step_wait_apply,  // C2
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

struct frame_clock {
    int64_t spent_ns[frame_steps_nb];  // summed over the frames
    int64_t mark_ns;                   // when the current step began
    barrier_hint hints[frame_steps_nb];
    int64_t frame;              // the number of the frame under way, from 1
    struct trace_track* track;  // where every step and wait also goes, or null
};

// The display thread's side of the run.
struct display_side {
    worker* w;  // workers[0]: the board, sync, queue and crew
    graphics* g;
    frame_clock clock;
    int64_t eaten_nb;  // events applied in the last frame
};

// One frame of a run in figures. frame is the caller's to set; mass_total and mass_max are over
// the live cells, after the frame's events.
struct frame_stats {
    int64_t frame, alive, mass_total, mass_max, food, eaten, resurrected, food_eaten, food_spawned;
};

// A clock from zero, its track kept: a worker's is set before its thread starts.
void frame_clock_start(frame_clock* clock);

// One frame of worker w, from phase 1 to D5.
void frame_worker(worker* w);

// The display side of one frame, in four calls: the display thread sets stop, for the last
// frame, between frame_draw and frame_end.
void display_side_start(display_side* d, worker* w, graphics* g);
void frame_begin(display_side* d);  // up to D1: the workers' phases are done
void frame_apply(display_side* d);  // the events applied, the index turned
void frame_draw(display_side* d);   // the display thread's part of drawing
void frame_end(display_side* d);    // D5: the picture is complete, the workers go on

// The figures of the frame under way, between frame_draw and frame_end: from what the workers
// counted in phase 1, the food they found in phase 2, the events applied, and the live cells as
// the crew counted them. Nothing here scans the grid or the cells.
void frame_stats_collect(const display_side* d, frame_stats* s);

}  // namespace blobule

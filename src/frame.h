// How a frame runs: the one loop of every thread of a run, for the window program, the headless
// runner, the benchmarks and the tests alike. The run module (run.h) starts and joins the
// threads; here is what each does in a frame, and what it reads and writes there.
//
// Threads: W workers, each holding a fixed share of the cells, and the display thread. They meet
// at workers_barrier (the threads that run shares) and display_barrier (all of them), which
// every thread crosses twice a frame (D1, D5). The display thread and the first few of the other
// threads also form the crew, as many members as the board is worth and the cores allow, who
// apply the events and draw, meeting at the crew's own barrier (C2 to C4) between D1 and D5:
//
//   worker:   phase 1 |WB| phase 2 refresh |D1|                                         |D5|
//   member:   phase 1 |WB| phase 2 refresh |D1| apply |C2| cells count |C3| place |C4| strips |D5|
//   display:      (watches WB) | phase 2 |D1| apply |C2| cells count |C3| place |C4| strips |D5|
//
//   phase 1   each worker moves, feeds and brings back its own cells, then files the live ones
//             in the cell index (cell_index.h), in the set of buckets of this frame. It reads
//             and writes its own cells, its generator and its counts; it reads the food summary
//             and reads, clears and fills slots of the food grid, which all workers share: every
//             slot access is atomic, and a filled slot sets its word's bit in the summary. Filing
//             claims places in the buckets atomically, and writes the overflow entries of its own
//             cells' ids.
//   phase 2   every thread takes chunks of eaters (eater_table), those of the shares it runs
//             first. For each live eater of a chunk it reads the eater's cell and, in the index,
//             the entries of the buckets that the eater's disc reaches: the neighbourhood of the
//             eaters of every chunk it takes, not every cell. It writes the chunk's record, the
//             runs and masses of the chunk's eaters, its own victims' scratch and its own node
//             pool (reset first: the queue was emptied last frame), where the chunk's events go;
//             it reads and writes no cell and no food. The display thread joins as soon as phase
//             2 opens, without being waited for: it is no party to WB, so a window that paces or
//             presents late only takes fewer chunks.
//   refresh   while the grid stands still, each share's columns of the food summary and of the
//             food rows are remade from the grid, and the share's part of the index's other set
//             of buckets emptied; the full slots counted go to the worker's food_nb.
//   apply     members take chunks of events in turn and settle each eater's mass as the queue
//             order gives it (apply.h): they read the chunks' events, the runs and masses of phase
//             2 and the eaters' mass and mass_cap, and write the runs' settled masses (any member
//             may settle any run, all to the same value), the link from each chunk's last event
//             to the next chunk's first, and each its own victims' bits. No cell is written. The
//             display thread also sets the queue's ends on the chunks' events, turns the index
//             over and rewinds phase 2's chunks. A paced frame has time to spare: the display
//             thread alone takes every chunk then.
//   cells     each member writes the cells of its own range of ids: the mass and radius of the
//             eaters, from the settled runs, and alive of the victims, from every member's bits.
//   count, place, strips
//             the crew draws the board into the picture. Count: each member reads the cells of
//             its range and writes its own counts of discs per band and its figures of the live
//             cells. Place: each member reads every member's counts and files its discs in the
//             crew's shared filing (by_band, at places of its own; member 0 also writes where
//             each band starts and rewinds the strips). Strips: members take strips in turn,
//             read the filing, the cells and the food rows, and write the pixels of their strips
//             and their own scratch (a picture too large for the caches is drawn band by band in
//             the member's own buffer and streamed out, its stores fenced before D5). After C3 the
//             display thread counts the events applied, empties the queue (with assertions on,
//             after replaying it one event at a time against a copy of the cells kept before C2)
//             and rewinds the apply.
//   D5        the picture is complete. The display thread has set stop, if this is the last
//             frame, before it arrives; every thread looks at stop after D5 and leaves, or the
//             next frame begins. The display side then goes on with the picture (the window
//             program shows it, having paced the frame before D5; blobule-headless writes its
//             outputs and the trace) while the workers already run the next frame's phases,
//             which touch no pixel.
//
// The display side's loop is written once (display_side_run), for the window program's display
// thread and for the calling thread of any other run; what a caller adds to a frame goes in its
// hooks, before the frame, before D5 and after it. A world stepped on one thread, with no other
// thread running, goes through frame_alone: every worker's phase 1, then each worker's phase 2
// on its own (worker_phase2, which queues the worker's events itself), the events applied one at
// a time in queue order (eat_events_apply), and the crew's drawing steps run in turn.
//
// Threads never outnumber the cores: a run leaves one to whatever else the machine runs (on a
// machine of more than two), since a barrier whose last thread has lost its core stalls every
// thread that waits there. When the workers and the display thread would take more, fewer
// threads, the runners, run the workers' shares, runner r the shares r, r + runners_nb, ...,
// each share with its own generator and in its own order as ever; the display thread is runner
// 0 (but for the window program's, which paces and presents and so runs no share), and the
// threads of the workers whose shares others run end at once (frame_threads_plan): worker 0's,
// when the display thread runs its share, and those past the runners.
//
// The barriers order all of this: what a thread writes before a crossing, every thread sees
// after it. So no lock guards a cell, the queue's consumer takes no lock, and stop is a plain
// flag. The locks that remain: food_mutex, which no clear takes any longer, since a clear is one
// atomic store that a lock makes no safer (the plain loops of the tests still take it, as the
// rules read); and tail_mutex, which orders the two stores of an append to the queue by
// producers that append while others do (enqueue, enqueue_batch: the tests and worker_phase2,
// which a frame on one thread runs), and which a frame shared by threads never takes.
//
// Each thread keeps a frame_clock: the time it spent in each step and each wait, summed over the
// frames, for the benchmarks, and what its last wait at each barrier took, from which the barrier
// guesses whether the next is worth spinning through. Every step and wait ends in the clock, so
// the clock is also where a trace of the run (trace.h) takes each one from; the display side
// writes the trace's events after D5. When the window program sleeps between frames (sync's
// paced), nothing is hurried and every wait sleeps. Once a frame (at most once a millisecond)
// each thread also looks whether another task took its core meanwhile: for a while after one
// has, the machine is crowded, and no wait spins past a short while before it sleeps, leaving
// the cores to the threads that have work, the run's own among them; threads that arrive nearly
// together still meet without a sleep.
#pragma once

#include <cstdint>

#include "barrier.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

enum frame_step : int32_t {
    step_phase1,
    step_wait_phase1,  // workers_barrier; the display thread: until phase 2 opens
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

struct frame_clock {
    int64_t spent_ns[frame_steps_nb];  // summed over the frames
    int64_t mark_ns;                   // when the current step began
    barrier_hint hints[frame_steps_nb];
    int64_t frame;              // the number of the frame under way, from 1
    struct trace_track* track;  // where every step and wait also goes, or null
    int64_t preempted_nb;       // times the thread lost its core to another task, at the last look
    int64_t looked_ns;          // when that look was
};

// The display thread's side of the run.
struct display_side {
    worker* w;  // workers[0]: the board, sync, queue and crew
    graphics* g;
    frame_clock clock;
    int64_t eaten_nb;  // events applied in the last frame
};

// The threads that run a frame of workers_nb workers: the display thread and one a worker, as
// long as they leave a core to spare (on a machine of more than two); otherwise as many as do.
int32_t frame_threads_nb(int32_t workers_nb);
// The threads of a run of workers_nb workers: how many runners, whether the display thread is
// one of them, and the barriers' counts. With display_free the display thread runs no share, for
// a display thread that paces and presents: the phases never wait for either. Before any thread
// starts; the crew is never larger than the threads either way.
void frame_threads_plan(struct sync* sync, int32_t workers_nb, bool display_free);
// Whether worker w's thread runs frames: otherwise the display thread or another runs its share,
// and the thread ends at once.
bool frame_runs(const worker* w);
// The crew member that worker w's thread is, or at least the crew's members_nb when it draws
// nothing.
int32_t frame_member_of(const worker* w);

// One frame of a run in figures. frame is the caller's to set; mass_total and mass_max are over
// the live cells, after the frame's events.
struct frame_stats {
    int64_t frame, alive, mass_total, mass_max, food, eaten, resurrected, food_eaten, food_spawned;
};

// A clock from zero, its track kept: a worker's is set before its thread starts.
void frame_clock_start(frame_clock* clock);
// The step under way ends now: its time is counted, and traced when the clock has a track.
void frame_clock_step(frame_clock* clock, frame_step step);

// One frame of the thread of worker w, which runs (frame_runs), from phase 1 to D5.
void frame_worker(worker* w);

// One whole frame of the world on the calling thread, with no other thread running: every
// worker's phase 1, then every worker's phase 2, in index order, the events applied in queue
// order, the index turned, and the board drawn into g by the crew's steps in turn. With a clock,
// the time of each goes to phase 1, phase 2, apply and strips.
void frame_alone(worker* workers, graphics* g, frame_clock* clock);

// What the caller of a display side's frames does in each, through context: each hook may be
// null, and frame counts from 0.
struct frame_hooks {
    void* context;
    // Before the frame begins.
    void (*begun)(void* context, display_side* d, int64_t frame);
    // Before D5, once the events are applied and the display thread's part of the drawing is
    // done: the world stands still until D5, though other members may still be drawing. True
    // makes this frame the last.
    bool (*settled)(void* context, display_side* d, int64_t frame);
    // After D5: the picture is complete, and stays so until the next frame's D1, while the
    // workers run the next frame's phases.
    void (*shown)(void* context, display_side* d, int64_t frame);
};

void display_side_start(display_side* d, worker* w, graphics* g);
// The display side's frames, the one loop of every display side, until frames_nb have run or a
// hook has ended the run (none once stop is set): in the last, stop is set before D5, so that
// every thread leaves after it.
void display_side_run(display_side* d, int64_t frames_nb, const frame_hooks* hooks);

// The figures of the frame under way, in a settled hook: from what the workers counted in
// phase 1, the food their refresh found, the events applied, and the live cells as the crew
// counted them. Nothing here scans the grid or the cells.
void frame_stats_collect(const display_side* d, frame_stats* s);

}  // namespace blobule

// How a frame runs: the one protocol of every thread of a run, for the window program,
// blobule-headless, the benchmarks and the tests alike, whether the plan has many threads or one.
// The run module (run.h) starts and joins the threads; here is what each does in a frame, and
// what it reads and writes there.
//
// Threads, as the frame's plan (thread_plan.h) has them: the team, whose threads run the
// workers' shares, and the display thread. The display thread is team thread 0, unless the team
// has a thread for every worker or the window paces and presents its frames. The team meets at
// workers_barrier (WB), every thread of the frame at display_barrier, twice a frame (D1, D5).
// The first threads of the frame, the display thread first, also form the crew, as many members
// as the board is worth, who apply the events and draw, meeting at the crew's own barrier (C2 to
// C4) between D1 and D5:
//
//   team:    phase 1 |WB| phase 2 refresh |D1|                                         |D5|
//                     (the last at WB settles phase 1 before releasing it)
//   member:  phase 1 |WB| phase 2 refresh |D1| apply |C2| cells count |C3| place |C4| strips |D5|
//   display:     (watches WB) | phase 2 |D1| apply |C2| cells count |C3| place |C4| strips |D5|
//
// A team thread of the crew runs a member's row. The display thread is member 0: in the team it
// runs a member's row too, and out of it the last row.
//
//   phase 1   each team thread takes shares, its own first, then any that another has not begun
//             (thread_plan.h), and for each moves, feeds and brings back the share's cells,
//             then files the live ones in the cell index (cell_index.h), in the set of buckets of
//             this frame. It reads and writes those cells, the share's generator and
//             counts; it reads the food summary and the food grid. Filing claims places in the
//             buckets atomically, and writes the overflow entries of the share's cells' ids.
//             Whatever the plan, the frame comes out as the shares run one after another in
//             index order, each with its own generator. A team of one runs them so, on the grid
//             itself. A team of several writes no slot in phase 1: each share writes what it read
//             and would write to its own log (share_log.h), on the grid as the frame began.
//   settle    at WB, the last team thread to arrive, before it releases the others, replays the
//             logs in index order on the grid: it writes the slots, the cells and generators that
//             the order changes, the shares' counts, and the index entries of the cells that
//             changed after they were filed. No barrier is added: the frame's first crossing is
//             where the grid and the cells next change hands.
//   phase 2   every thread takes chunks of eaters (eater_table), those of the shares it runs
//             first. For each live eater of a chunk it reads the eater's cell and, in the index,
//             the entries of the buckets that the eater's disc reaches: the neighbourhood of the
//             eaters of every chunk it takes, not every cell. It writes the chunk's record, the
//             meals and masses of the chunk's eaters, its own victims' scratch and its own node
//             pool (reset first: the queue was emptied last frame), where the chunk's events go;
//             it reads and writes no cell and no food. A display thread out of the team joins as
//             soon as phase 2 opens, without being waited for at WB, so a window that paces or
//             presents late only takes fewer chunks.
//   refresh   while the grid stands still, each share's columns of the food summary and of the
//             food rows are remade from the grid, and the share's part of the index's other set
//             of buckets emptied; the full slots counted go to the share's food_nb.
//   apply     the display thread first sets the queue's ends on the chunks' events, rewinds
//             phase 2's chunks and turns the index over. Then members take chunks of events in
//             turn and settle each eater's mass as the events one at a time in queue order would
//             leave it (apply.h): they read the chunks' events, the meals and masses of phase 2
//             and the eaters' mass and mass_cap, and write the meals' settled masses (any member
//             may settle any meal, all to the same value), the link from each chunk's last event
//             to the next chunk's first, and each its own victims' bits. No cell is written. A
//             paced frame has time to spare: the display thread alone takes every chunk then.
//   cells     each member writes the cells of its own range of ids: the mass and radius of the
//             eaters, from the settled meals, and alive of the victims, from every member's bits.
//   count, place, strips
//             the crew draws the board into the picture. Count: each member reads the cells of
//             its range and writes its own counts of discs per band and its figures of the live
//             cells. Place: each member reads every member's counts and files its discs in the
//             crew's shared filing (by_band, at places of its own; member 0 also writes where
//             each band starts and rewinds the strips). Strips: members take strips in turn,
//             read the filing, the cells and the food rows, and write the pixels of their strips
//             and their own scratch (a picture too large for the caches is drawn band by band in
//             the member's own buffer and streamed out, its stores fenced before D5). After C3 the
//             display thread counts the events applied, empties the queue and rewinds the apply.
//   D5        the picture is complete. The display thread has set stop, if this is the last
//             frame, before it arrives. In a frame that ends a window of the team's choice
//             (team_control.h) each thread first writes what it measured of the window. The
//             last thread to arrive, whichever it is, reads the run's cores again now and then
//             (cores.h), and makes the next frame's plan before it
//             releases the others (world_plan_set): the barriers' counts, the crew's size, the
//             share cursors rewound, the roster that the threads left out sleep on; it reads what
//             every thread of the frame wrote before arriving. After D5 a thread that the plan
//             leaves out sleeps on the roster until a plan takes it again (frame_turn_wait), and
//             one taken again first waits for the release of the D5 that made that plan; at the
//             end of the run the roster wakes every sleeper to leave. Of the team, only the last
//             thread to arrive at D5 reads stop: once the display thread has set it, that thread
//             makes no plan but an empty roster, and every worker's thread leaves from
//             frame_turn_wait, while the display side's loop ends on stop itself. The display
//             side then goes on with the
//             picture (the window program shows it, having paced the frame before D5;
//             blobule-headless writes its outputs and the trace) while the team already runs the
//             next frame's phases, which touch no pixel.
//
// The display side's loop is written once (display_side_run), for the window program's display
// thread and for the calling thread of any other run; what a caller adds to a frame goes in its
// hooks, before the frame, before D5 and after it. A world stepped on the calling thread alone
// (frame_alone) runs the same steps on the plan of one thread, whose barriers count one thread
// and are passed at once.
//
// The barriers order all of this: what a thread writes before a crossing, every thread sees
// after it. So no lock guards a cell, the queue's consumer takes no lock, and stop is a plain
// flag. The plan too is read by every thread as its frame begins, after the D5 of the frame
// before, and so changes only there. Neither mutex of the rules is
// taken in a frame: a food clear is one atomic store, which a lock makes no safer, and the
// events of a frame reach the queue as the chains of the chunks, linked in queue order, rather
// than through enqueue and tail_mutex (the plain loops of the tests take both, as the rules
// read).
//
// Each thread keeps a frame_clock (frame_clock.h), on which every step and wait ends; the display
// side writes the trace's events after D5. When the window program sleeps between frames (the
// world's paced), nothing is hurried and every wait sleeps. Once a frame (at most once a
// millisecond) each thread also looks whether another task took its core meanwhile: for a while
// after one has, the machine is crowded, and no wait spins past a short while before it sleeps,
// leaving the cores to the threads that have work, the run's own among them; threads that arrive
// nearly together still meet without a sleep.
#pragma once

#include <cstdint>

#include "frame_clock.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

// The display thread's side of the frames, in any run: its thread is the world's frame thread 0.
struct display_side {
    struct world* world;
    graphics* g;
    int64_t eaten_nb;         // events applied in the last frame
    int64_t windows_seen_nb;  // the team's windows that the trace has had
    int32_t cores_seen_nb;    // the run's cores that the trace has had, or 0
};

// One frame of a run in figures, each a column of figure_table (figure_table.h), which names
// them. frame is the caller's to set; mass_total and mass_max are over the live cells, after the
// frame's events.
struct frame_stats {
    int64_t frame, alive, mass_total, mass_max, food, eaten, resurrected, food_eaten, food_spawned;
};

// One frame of worker w's own thread, frame thread w->number + 1, from phase 1 to D5: once the
// plan has it take part (frame_turn_wait).
void frame_worker(worker* w);
// Before each frame of frame thread f but the display thread's: sleeps while the plan leaves the
// thread out; true once it takes part in the next frame, false once the run is over.
bool frame_turn_wait(struct world* w, int32_t f);

// What the caller of a display side's frames does in each, through context: each hook may be
// null, and frame counts from 0.
struct frame_hooks {
    void* context;
    // Before the frame begins.
    void (*begun)(void* context, display_side* d, int64_t frame);
    // Before D5, once the events are applied and the display thread's part of the drawing is
    // done: the world stands still until D5, though other members may still be drawing. True
    // makes this frame the last.
    bool (*still)(void* context, display_side* d, int64_t frame);
    // After D5: the picture is complete, and stays so until the next frame's D1, while the team
    // runs the next frame's phases.
    void (*shown)(void* context, display_side* d, int64_t frame);
};

// Before the first frame, and before the world's other threads start; the display thread's clock
// starts from zero.
void display_side_start(display_side* d, struct world* w, graphics* g);
// The display side's frames, the one loop of every display side, until frames_nb have run or a
// hook has ended the run (none once stop is set): in the last, stop is set before D5, so that
// every thread leaves after it.
void display_side_run(display_side* d, int64_t frames_nb, const frame_hooks* hooks);

// A display side for stepping the world on the calling thread with no other thread running: the
// world's plan becomes the plan of one thread.
void display_side_alone(display_side* d, struct world* w, graphics* g);
// One whole frame of such a display side: every step of every thread, in turn, on this thread.
void frame_alone(display_side* d);

// The figures of the frame under way, in a still hook: from what phase 1 counted, the food the
// refresh found, the events applied, and the live cells as the crew counted them. Nothing here
// scans the grid or the cells.
void frame_stats_collect(const display_side* d, frame_stats* s);

}  // namespace blobule

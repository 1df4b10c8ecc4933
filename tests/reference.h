// The frame's loops written plainly, one point at a time and in the order the rules read, with
// no index, no word-wise scans and no spans. The tests hold the product to them byte for byte,
// and the benchmarks measure against them. Built for the tests and benchmarks only.
#pragma once

#include <cstdint>

#include "frame_clock.h"
#include "graphics.h"
#include "init.h"
#include "queue.h"

namespace blobule {

void reference_cell_eat_food(cell* c, worker* w);
void reference_cell_feed(cell* c, worker* w);
// Move, feed, resurrect; no indexing, since the reference phase 2 looks at every cell.
void reference_worker_phase1(worker* w);
// Worker w's events appended to q one at a time with enqueue, as the rules read: q is a queue
// of queue_init alone, without pools.
void reference_worker_phase2(const worker* w, queue* q);
// Every event of q removed and applied one at a time, in queue order; the number applied.
int64_t reference_events_apply(queue* q, board* b);

void reference_graphics_disc(graphics* g, int32_t cx, int32_t cy, int32_t r, uint32_t colour);
void reference_board_draw(graphics* g, const board* b);

// One whole frame of a world on the calling thread, its events through a queue of its own: phase
// 1 of every worker in index order, then phase 2 of every worker, which is what a run of threads
// does with any number of workers. With a clock, the time of each step goes to phase 1, phase 2,
// apply and strips.
void reference_frame(graphics* g, worker* w, frame_clock* clock = nullptr);

}  // namespace blobule

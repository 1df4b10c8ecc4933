// What a worker does to its cells in one frame, and the worker thread that runs the frames.
//
// A frame, for each worker thread and the display thread:
//
//   worker:  phase 1 (own cells: move, feed, resurrect) | workers_barrier | phase 2 (scan all
//            cells, queue eat events) | display_barrier | display_barrier | next frame or stop
//   display:                                             display_barrier | apply events, draw,
//            pace, show | display_barrier
//
// Phase 1 writes only the worker's own cells; phase 2 only reads cells; between the two waits on
// display_barrier the display thread alone touches cells and the queue. The one thing shared
// while workers run phase 1 is the food grid: every slot access is an atomic byte, and clears
// hold food_mutex.
#pragma once

#include <cstdint>

#include "init.h"

namespace blobule {

void cell_step(cell* c, int32_t distance);
void cell_move(cell* c, int32_t width, int32_t height, uint32_t* state, double prob_change_dir);

void cell_feed(cell* c, worker* w);
void cell_eat_food(cell* c, worker* w);
void food_spawn(worker* w, double p);

// Phase 1 ends with worker_index_cells: each worker files its own live cells in the board's
// index of cell centres, which phase 2 then searches. A test that places cells by hand and runs
// phase 2 alone calls worker_index_cells for every worker first.
void worker_phase1(worker* w);
void worker_index_cells(worker* w);
void worker_phase2(worker* w);
void* worker_main(void* arg);

}  // namespace blobule

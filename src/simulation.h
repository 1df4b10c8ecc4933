// What a frame does to the workers' shares of the cells: moving, feeding and resurrecting them
// (phase 1), and finding which cells eat which (phase 2) through the cell index (cell_index.h),
// in the chunks of eaters of the eater table (eater_table.h). frame.h tells which thread runs
// what, and when.
#pragma once

#include <cstdint>

#include "cell_index.h"
#include "eater_table.h"
#include "init.h"
#include "queue.h"

namespace blobule {

void cell_step(cell* c, int32_t distance);
void cell_move(cell* c, int32_t width, int32_t height, uint32_t* state, double prob_change_dir);

void cell_feed(cell* c, worker* w);
void cell_eat_food(cell* c, worker* w);
void food_spawn(worker* w, double p);
// food_spawn's search once its trial has passed: places drawn until one is empty, and filled.
void food_place(worker* w);

// Phase 1 ends with worker_index_cells: each worker files its own live cells in the board's
// index of cell centres, which phase 2 then searches. A test that places cells by hand and runs
// phase 2 alone calls worker_index_cells for every worker first.
void worker_phase1(worker* w);
void worker_index_cells(worker* w);
// A thread's part of a frame's phase 2: chunks taken until none is left, those of the shares
// given first (the shares the thread ran in phase 1, whose cells it has in its cache), their
// events kept in pool, none queued. Once every thread has finished, the chunks hold all the
// frame's events, and eater_chunk_link and eat_events_hold put them in the queue.
void phase2_chunks_take(const world* w, const int32_t* shares, int32_t shares_nb, node_pool* pool,
                        victims_scratch* victims);
// While the grid stands still: the food summary and rows of this worker's share of the
// columns made exact, and its share of the index buckets that the next frame fills emptied.
void worker_refresh(worker* w);

}  // namespace blobule

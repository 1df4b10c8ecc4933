// What a worker does to its cells in one frame: moving, feeding and resurrecting them (phase 1),
// and finding which cells eat which (phase 2); and the worker thread, whose frame frame.h
// describes. The cell index that phase 2 searches belongs here too.
#pragma once

#include <atomic>
#include <cstdint>

#include "init.h"

namespace blobule {

// A live cell as phase 2 needs it, copied at the end of phase 1: phase 2 then reads small
// records lying together rather than the whole cells.
struct index_entry {
    int32_t x;
    int32_t y;
    int32_t mass;
    uint32_t color;
    int32_t id;
    int32_t next;  // in the overflow list: the next cell id of the same bucket, or -1
};

// A square of the board and the live cells whose centres lie in it: the first few in place, so
// that a search reads them in one go, and any more in a list linked through the overflow
// entries. filled may count past the places: it is how many cells were filed.
inline constexpr int32_t bucket_places_nb = 5;
struct index_bucket {
    std::atomic<int32_t> filled;
    std::atomic<int32_t> overflow;  // the first cell id that found no place, or -1
    index_entry places[bucket_places_nb];
};

// Where the live cells' centres lie, so that phase 2 looks only at cells near an eater. Workers
// fill it at the end of phase 1, each with its own cells, claiming places atomically. There are
// two sets of buckets, used in alternate frames: phase 2 searches the set of the frame and
// empties the other, which the next frame fills; between the two the display side turns the
// index over (cell_index_turn).
struct cell_index {
    int32_t columns;
    int32_t rows;
    index_bucket* buckets[2];
    index_entry* overflow;  // per cell id, for cells that found no place in their bucket
    uint8_t parity;         // the set this frame fills and searches
};

inline constexpr int32_t cell_index_shift = 5;  // buckets of 32 x 32 pixels

// Null if memory is short.
cell_index* cell_index_alloc(int32_t width, int32_t height, int32_t cells_nb);
void cell_index_free(cell_index* index);
// The other set of buckets for the next frame: while no worker runs.
void cell_index_turn(cell_index* index);

// The words of a worker's victims_seen, a bit per cell id.
inline int64_t victims_seen_words(int32_t cells_nb) {
    return cells_nb / 64 + 1;
}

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
// Finds this worker's eat events and queues them; then, while the grid stands still, refreshes
// the food summary and rows of this worker's share of the columns and empties its share of the
// index buckets that the next frame fills.
void worker_phase2(worker* w);
void* worker_main(void* arg);

}  // namespace blobule

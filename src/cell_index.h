// Where the live cells' centres lie, so that phase 2 looks only at cells near an eater: a grid of
// square buckets over the board, each holding a copy of what phase 2 reads of the cells whose
// centres lie in it.
//
// Workers fill it at the end of phase 1, each with its own cells, claiming places atomically, so
// the index needs no lock. There are two sets of buckets, used in alternate frames: phase 2
// searches the set of the frame, and afterwards, while nobody searches, each worker empties its
// share of the other, which the next frame fills; between the two the display side turns the
// index over.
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
// Two whole lines: a search fetches a bucket in two reads.
struct alignas(64) index_bucket {
    std::atomic<int32_t> filled;
    std::atomic<int32_t> overflow;  // the first cell id that found no place, or -1
    index_entry places[bucket_places_nb];
};

struct cell_index {
    int32_t columns;
    int32_t rows;
    index_bucket* buckets[2];
    index_entry* overflow;  // per cell id, for cells that found no place in their bucket
    uint8_t parity;         // the set this frame fills and searches
};

inline constexpr int32_t cell_index_shift = 5;  // buckets of 32 x 32 pixels

// The words of a victims_scratch's seen, a bit per cell id.
inline int64_t victims_seen_words(int32_t cells_nb) {
    return cells_nb / 64 + 1;
}

// Room for one eater's victims, one for each thread that searches: their ids, and a bit per cell
// id, all clear between eaters, through which many victims are put in id order. Each on lines of
// its own, wherever the heap has them: a search writes them at every eater.
struct alignas(64) victims_scratch {
    int32_t* ids;    // cells_nb
    uint64_t* seen;  // victims_seen_words(cells_nb)
};

// Null if memory is short.
victims_scratch* victims_scratch_alloc(int32_t cells_nb);
void victims_scratch_free(victims_scratch* v);

// Null if memory is short.
cell_index* cell_index_alloc(int32_t width, int32_t height, int32_t cells_nb);
void cell_index_free(cell_index* index);

// A live cell filed in the set of this frame, as it stands: at the end of phase 1, by the worker
// that holds it. A cell off the board goes to the nearest edge bucket.
void cell_index_file(cell_index* index, const cell* c);
// The bucket that c would be filed in fetched for writing, a few cells ahead of filing it: the
// buckets lie scattered, last written by other cores.
void cell_index_file_ahead(const cell_index* index, const cell* c);
// Every filed cell that e eats, found in the buckets of this frame's set that e's disc reaches:
// of another colour, strictly lighter, its centre within e's radius or on its edge. Their ids
// into victims, in no useful order; the count.
int32_t cell_index_victims(const cell_index* index, const cell* e, int32_t* victims);
// The mass of c's entry made c's again, for a cell that grew otherwise than it was filed, where
// it was filed: while nobody files or searches.
void cell_index_mass_fix(cell_index* index, const cell* c);
// Where a cell stood when it was filed in the set of this frame, if it was (alive).
struct filed_at {
    int32_t id;
    int32_t x;
    int32_t y;
    bool alive;
};
// The entry of a cell filed as was made to hold c as it stands, filed or dropped as c is alive
// or not: for a cell that changed after it was filed, while nobody files or searches.
void cell_index_refile_one(cell_index* index, const filed_at* was, const cell* c);
// Share share of shares_nb of the buckets of the other set emptied, for the next frame to fill:
// while the set is neither filled nor searched.
void cell_index_clear_share(cell_index* index, int32_t share, int32_t shares_nb);
// The other set of buckets for the next frame: while no worker runs.
void cell_index_turn(cell_index* index);

}  // namespace blobule

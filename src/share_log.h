// Phase 1 of several team threads, with the outcome of the workers' shares run one after another
// in index order (share 0's cells in their order, then share 1's, ...), each with its own
// generator: one of the orders in which the rules let the workers meet in the food grid, and the
// one a run keeps whatever its threads, their timing or the machine's load.
//
// The shares still run at once, but on a grid that stands still: no team thread writes a slot in
// phase 1, so every read sees the grid as the frame began. Each share keeps a log of what it read
// and would have written: per feeding, its disc, the full slots found in it and the mass before
// growth; per spawn that passed its trial, the generator as its search began and the places it
// tried. A cell reads the grid only there, and a share's draws depend on the grid only through
// how many places a search tries, so the log holds every way another share can change a share.
//
// The last team thread at WB then settles the frame alone, share after share in index order, on
// the real grid, where a slot changes only by the clear of food or the fill of an empty slot, and
// the fills are listed. A disc takes the listed fills it reaches that hold food, and the slots it
// found full that hold food still: those nobody has cleared since. A search whose places are as
// it found them takes the same draws; the first that is not puts the rest of its share back as the
// frame found it (the undo records) and runs it again on the real grid. In the frames of a world at
// rest almost no cell feeds, and the settling costs next to nothing.
//
// Nothing is allocated in a frame: a share whose log fills stops where it is, its cell put back,
// and the settling runs its remaining cells on the real grid in their turn.
#pragma once

#include <cassert>
#include <cstdint>

#include "init.h"

namespace blobule {

struct slot_at {
    int32_t x;
    int32_t y;
};

// One feeding of a share's cell on the grid as the frame began.
struct feed_record {
    int32_t k;             // the cell's place in the share
    int32_t mass;          // before growth
    int32_t x, y, radius;  // the disc, where the cell fed and as large as it was
    int32_t clears_first;  // the full slots found, in the share's clears
    int32_t clears_nb;
    int32_t places_first;  // the places the spawn tried, in the share's places; none when its
    int32_t places_nb;     // trial failed, and the last filled otherwise
    uint32_t seed_search;  // the generator as the search drew its first place
    int32_t resurrected;   // the share's resurrections before this cell
};

struct share_log {
    feed_record* feeds;  // one a cell at most
    int32_t feeds_nb;
    slot_at* clears;
    int32_t clears_nb, clears_max;
    slot_at* places;
    int32_t places_nb, places_max;
    // The cells from undo_first on, as the frame found them: only those after the share's first
    // search can be run again.
    cell* undo;
    int32_t undo_first;
    int32_t stopped_at;  // the first cell not run, or the share's size
    bool full;           // a log ran out of room in the cell under way
    // The cell under way before it moved, and the generator then, for a stop.
    cell before;
    uint32_t seed_before;
    int32_t k;  // the cell under way
};

// The squares of pixels, 32 a side, in which the slots filled while the frame is settled are
// listed.
inline constexpr int32_t fills_shift = 5;

// The slots filled while the frame is settled, listed by square. Every other slot the settling
// writes it clears, and a clear is of a slot that held food: so a slot found full on the standing
// grid holds food still unless it was cleared since, or else filled since, and then listed here.
// A frame fills at most one slot a cell, so a disc finds them in the few squares it reaches.
struct listed_fill {
    slot_at at;
    int32_t next;  // the one listed before it in its square, or -1
};

struct settle_fills {
    int32_t columns;  // squares across
    int32_t* first;   // per square: its last fill listed, or -1
    listed_fill* fills;
    int32_t nb, max;
};

struct share_logs {
    share_log* logs;  // by share
    settle_fills fills;
    // The cells whose entries in the index must take their masses again: those whose growth
    // the order changed, and nothing else.
    int32_t* regrown;
    int32_t regrown_nb;
    // The cells run again, as they were filed.
    struct filed_at* rerun;
    int32_t rerun_nb;
};

// Null if memory is short.
share_logs* share_logs_alloc(const struct world* w);
void share_logs_free(share_logs* s, int32_t workers_nb);

// Before a share runs its phase 1 on the standing grid.
void share_log_begin(share_log* log, int32_t assigned_nb);

// A slot filled while the frame is settled.
inline void fills_add(settle_fills* d, int32_t x, int32_t y) {
    assert(d->nb < d->max);
    int32_t* first = &d->first[int64_t{y >> fills_shift} * d->columns + (x >> fills_shift)];
    d->fills[d->nb] = listed_fill{slot_at{x, y}, *first};
    *first = d->nb++;
}

// By the last team thread to arrive at WB, before it releases the others: every share's log
// settled in index order, the grid, the cells, the generators and the counts left as the shares
// run one after another would leave them, and the cell index made to hold the cells as they now
// stand.
void frame_settle(world* w);

}  // namespace blobule

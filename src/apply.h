// Applying the eat events of a frame, by the crew's members at once or by one thread alone, with
// exactly the cells that applying them one at a time, in queue order, would leave.
//
// One at a time, each event grows its eater by its victim's mass as it stands then (capped at
// the eater's mass_cap) and kills the victim. Growth with a cap depends on the amounts alone,
// not on their order: min(min(m + a, c) + b, c) = min(m + a + b, c) for a, b >= 0. And phase 2
// leaves all the events of one eater together, its meal (eater_table.h), so a cell's mass
// changes in its own meal only. An event's amount is therefore the victim's mass as phase 1 left
// it when the victim's meal comes later in the queue (or it has none), and the victim's mass
// after its meal when that comes earlier. Every eater's mass after its meal follows by a
// recursion that always goes to an earlier meal, so it ends; each result is kept beside the
// meal (eater_meal's settled), and any thread may find any of them: they all find the same.
//
// Two steps, every member finishing the first before any starts the second:
//   apply_chunks  members take chunks of events in turn: each meal's mass after it, each victim
//                 marked in bits of the member's own, each chunk linked to the next in the
//                 queue. Reads the cells, writes none.
//   apply_cells   each member writes the cells of its own range of ids: the eaters' masses and
//                 radii, the victims' alive; nobody else reads or writes them meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "eater_table.h"
#include "init.h"

namespace blobule {

struct meal_step;

struct apply_member {
    meal_step* steps;    // the recursion's stack: one step a meal, cells_nb deep at most
    uint64_t* eaten;     // a bit per cell id: named as a victim by this member's chunks
    int64_t applied_nb;  // events of the chunks this member took
};

struct apply_crew {
    int32_t members_max;  // members whose scratch is kept
    int32_t members_nb;   // members that apply the frames to come, at most members_max
    // Whether the victims' masses are worth fetching ahead of the events that read them: other
    // threads wrote them in phase 2. On a plan of one thread they are in this thread's cache.
    bool fetch_ahead;
    int32_t cells_nb;
    int32_t words_nb;  // of each member's eaten
    std::atomic<int32_t> next_chunk;
    apply_member* members;
};

// Null if memory is short.
apply_crew* apply_crew_alloc(int32_t cells_nb, int32_t members_nb);
void apply_crew_free(apply_crew* a);

// The chunks free to take again, the counts and marks at 0, for the next frame: once every
// member's apply_cells is done and the counts are read.
void apply_rewind(apply_crew* a);
// Chunks taken in turn until none is left; each goes through apply_chunk.
void apply_chunks(apply_crew* a, int32_t member, const eater_table* t, const cell* cells);
// Chunk j by member: its meals settled (and any earlier ones they need), its victims marked, its
// events linked to the next chunk's. Any order of the chunks over any members gives the same.
void apply_chunk(apply_crew* a, int32_t member, const eater_table* t, const cell* cells, int32_t j);
void apply_cells(apply_crew* a, const eater_table* t, cell* cells, int32_t id_first,
                 int32_t id_last);
int64_t apply_events_nb(const apply_crew* a);

}  // namespace blobule

// Applying the eat events of a frame: on one thread, or by several threads at once, in either
// case with exactly the cells that applying them one at a time, in queue order, would leave.
//
// One at a time, each event grows its eater by its victim's mass as it stands then (capped at
// the eater's mass_cap) and kills the victim. Growth with a cap depends on the amounts alone,
// not on their order: min(min(m + a, c) + b, c) = min(m + a + b, c) for a, b >= 0. And phase 2
// leaves all the events of one eater together, a run (eater_table), so a cell's mass changes in
// its own run only. An event's amount is therefore the victim's mass as phase 1 left it when the
// victim's run comes later in the queue (or it has none), and the victim's mass after its run
// when that comes earlier. Every eater's mass after its run follows by a recursion that always
// goes to an earlier run, so it ends; each result is kept beside the run (eater_run's settled),
// and any thread may find any of them: they all find the same.
//
// Two steps, every member finishing the first before any starts the second:
//   apply_runs   members take chunks of events in turn: each run's mass after it, each victim
//                marked in bits of the member's own, each chunk linked to the next in the
//                queue. Reads the cells, writes none.
//   apply_cells  each member writes the cells of its own range of ids: the eaters' masses and
//                radii, the victims' alive; nobody else reads or writes them meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

#include "init.h"
#include "simulation.h"

namespace blobule {

struct run_step;

struct apply_member {
    run_step* steps;     // the recursion's stack: one step a run, cells_nb deep at most
    uint64_t* eaten;     // a bit per cell id: named as a victim by this member's chunks
    int64_t applied_nb;  // events of the chunks this member took
};

struct apply_crew {
    int32_t members_nb;
    int32_t cells_nb;
    int32_t words_nb;  // of each member's eaten
    std::atomic<int32_t> next_chunk;
    apply_member* members;
    cell* before;  // with assertions on: the cells as the events found them, for apply_check
};

// Null if memory is short.
apply_crew* apply_crew_alloc(int32_t cells_nb, int32_t members_nb);
void apply_crew_free(apply_crew* a);

// The chunks free to take again, the counts and marks at 0, for the next frame: once every
// member's apply_cells is done and the counts are read.
void apply_rewind(apply_crew* a);
// Chunks taken in turn until none is left; each goes through apply_chunk.
void apply_runs(apply_crew* a, int32_t member, const eater_table* t, const cell* cells);
// Chunk j by member: its runs settled (and any earlier ones they need), its victims marked, its
// events linked to the next chunk's. Any order of the chunks over any members gives the same.
void apply_chunk(apply_crew* a, int32_t member, const eater_table* t, const cell* cells, int32_t j);
void apply_cells(apply_crew* a, const eater_table* t, cell* cells, int32_t id_first,
                 int32_t id_last);
int64_t apply_events_nb(const apply_crew* a);

// Every queued event removed and applied in queue order, on the calling thread alone: the eater
// grows by the victim's mass as it stands then, the victim dies. An eater's run grows it once,
// by the sum, which the cap makes the same. The number of events applied.
int64_t eat_events_apply(queue* q, board* b);

// The queued events applied to cells one at a time, as the rules read: the reference that the
// other ways of applying are held to.
void eat_events_replay(cell* cells, const queue* q);
// With assertions on, the cells as the events find them, kept for apply_check: before any
// member's apply_cells. Nothing otherwise.
void apply_check_keep(apply_crew* a, const cell* cells);
// With assertions on: the cells against the replay of the queue on those apply_check_keep kept;
// ends the process with the first difference. Nothing otherwise.
void apply_check(const apply_crew* a, const cell* cells, const queue* q);

}  // namespace blobule

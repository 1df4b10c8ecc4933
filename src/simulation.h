// What a worker does to its cells in one frame: moving, feeding and resurrecting them (phase 1),
// and finding which cells eat which (phase 2) through the cell index (cell_index.h), shared out
// in chunks of eaters; and the worker thread, whose frame frame.h describes.
#pragma once

#include <atomic>
#include <cstdint>

#include "cell_index.h"
#include "init.h"
#include "queue.h"

namespace blobule {

// The words of a victims_scratch's seen, a bit per cell id.
inline int64_t victims_seen_words(int32_t cells_nb) {
    return cells_nb / 64 + 1;
}

// Room for one eater's victims, one for each thread that searches: their ids, and a bit per cell
// id, all clear between eaters, through which many victims are put in id order.
struct victims_scratch {
    int32_t* ids;    // cells_nb
    uint64_t* seen;  // victims_seen_words(cells_nb)
};

// Null if memory is short.
victims_scratch* victims_scratch_alloc(int32_t cells_nb);
void victims_scratch_free(victims_scratch* v);

// How phase 2 shares out the eaters. Each worker's share is cut into chunks of consecutive
// cells, in assigned_cells order; any thread of the frame may take any chunk, its own worker's
// first, and keeps the chunk's events in a node pool of its own. Put back in chunk order, worker
// after worker, the chunks give the queue exactly what each worker alone would have appended:
// one batch per worker, by eater and then by victim id.
struct eater_chunk {
    int32_t worker;
    int32_t k_first, k_last;  // positions in the worker's assigned_cells
    queue_node* first;        // the chunk's events in order, or null when it found none
    queue_node* last;
    int32_t events_nb;
};

// One eater's events, which stand together in the queue: a run.
struct eater_run {
    const queue_node* first;
    std::atomic<int64_t> settled;  // 0 from phase 2; the apply step's (apply.h)
};

// What the apply step needs of a cell named as a victim, once for every event: small, so that
// every thread of the apply holds all of them in its cache after a few events.
struct eater_mass {
    int32_t mass;       // as phase 2 found it
    int32_t events_nb;  // of its run
};

// Where a thread of the frame is in the chunks of one worker's share.
struct alignas(64) chunk_cursor {
    std::atomic<int32_t> next;
};

// Filled by phase 2 and read by the apply step. The run of every share position is written in
// every frame, a dead cell's or a cell without victims as empty. Position k of worker w is run
// w * share_max + k: the runs stand in queue order.
struct eater_table {
    int32_t workers_nb;
    uint64_t workers_inverse;  // 2^64 / workers_nb rounded up: a division by a multiplication
    int32_t share_max;         // the largest share
    int32_t chunks_nb;         // of all workers
    int32_t* chunk_first;      // per worker, and one past: the worker's first chunk
    eater_chunk* chunks;
    eater_run* runs;
    eater_mass* masses;              // beside runs, in the same order
    chunk_cursor* cursors;           // per worker: its next chunk not taken in this frame's phase 2
    victims_scratch* spare_victims;  // for a thread that is no worker
};

// The cells of a chunk; the last chunk of a share may have fewer.
inline constexpr int32_t chunk_cells_nb = 32;

// Null if memory is short.
eater_table* eater_table_alloc(int32_t workers_nb, int32_t cells_nb);
void eater_table_free(eater_table* t);
// Every chunk free to take again, for the next frame's phase 2: while no phase 2 runs.
void eater_table_rewind(eater_table* t);

// The run of a cell: where its events stand in the queue. Taken for every event applied, so
// without a division: for 32-bit numbers the high half of id times the inverse is exactly
// id / workers_nb.
inline int64_t eater_run_of(const eater_table* t, int32_t id) {
    const auto n = static_cast<uint32_t>(id);
    const auto k =
        t->workers_nb == 1
            ? n
            : static_cast<uint32_t>(static_cast<unsigned __int128>(t->workers_inverse) * n >> 64);
    const uint32_t worker = n - k * static_cast<uint32_t>(t->workers_nb);
    return int64_t{worker} * t->share_max + k;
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
// Finds this worker's eat events and queues them, on the calling thread alone; then
// worker_refresh.
void worker_phase2(worker* w);
// A thread's part of a frame's phase 2 shared by several: chunks taken until none is left, those
// of the runner's own shares first (runner, runner + runners_nb, ...; none with runner -1), their
// events kept in pool, none queued. Once every thread has finished, the chunks hold all the
// frame's events; eat_events_link puts them in the queue.
void phase2_chunks_take(const worker* workers, int32_t runner, int32_t runners_nb, node_pool* pool,
                        victims_scratch* victims);
// Chunk j's last event linked to the first of the next chunk that has any: j must have some.
void eater_chunk_link(const eater_table* t, int32_t j);
// The queue's ends set on the chunks' events, whose chunks eater_chunk_link links in chunk
// order: on one thread, after every chunk is done, into an empty queue. The queue then rests on
// the chunks' nodes, and queue_rest empties it.
void eat_events_hold(const eater_table* t, queue* q);
// Every chunk linked, and the queue's ends set, on the calling thread alone.
void eat_events_link(const eater_table* t, queue* q);
// While the grid stands still: the food summary and rows of this worker's share of the
// columns made exact, and its share of the index buckets that the next frame fills emptied.
void worker_refresh(worker* w);
void* worker_main(void* arg);

}  // namespace blobule

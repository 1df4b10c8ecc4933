// How phase 2 shares out the eaters and what it leaves for the apply: filled by phase 2
// (simulation.h) and read by the apply (apply.h).
//
// Each worker's share is cut into chunks of consecutive cells, in assigned_cells order; any
// thread of the frame may take any chunk, those of the shares it runs first, and keeps the
// chunk's events in a node pool of its own. Put back in chunk order, worker after worker, the
// chunks give the queue exactly what each worker alone would have appended: its events by eater
// and then by victim id. So the events of one eater stand together in the queue: its meal.
#pragma once

#include <atomic>
#include <cstdint>

#include "queue.h"

namespace blobule {

// The cells of share i of cells_nb dealt out in turn to workers_nb workers: the first
// cells_nb % workers_nb shares hold one more.
inline int32_t share_cells_nb(int32_t cells_nb, int32_t workers_nb, int32_t i) {
    return cells_nb / workers_nb + (i < cells_nb % workers_nb ? 1 : 0);
}

struct eater_chunk {
    int32_t worker;
    int32_t k_first, k_last;  // positions in the worker's assigned_cells
    queue_node* first;        // the chunk's events in order, or null when it found none
    queue_node* last;
    int32_t events_nb;
    uint32_t eaters;  // a bit per position from k_first: the eaters that found victims
};

// One eater's events in the frame, which stand together in the queue.
struct eater_meal {
    const queue_node* first;
    std::atomic<int64_t> settled;  // 0 from phase 2; the apply's (apply.h)
};

// What the apply needs of a cell named as a victim, once for every event: small, so that every
// thread of the apply holds all of them in its cache after a few events.
struct eater_mass {
    int32_t mass;       // as phase 2 found it
    int32_t events_nb;  // of its meal
};

// Where a thread of the frame is in the chunks of one worker's share.
struct alignas(64) chunk_cursor {
    std::atomic<int32_t> next;
};

// The meal of every share position is written in every frame, a dead cell's or a cell's without
// victims as empty. Position k of worker w is meal w * share_max + k: the meals stand in queue
// order.
struct eater_table {
    int32_t workers_nb;
    uint64_t workers_inverse;  // 2^64 / workers_nb rounded up: a division by a multiplication
    int32_t share_max;         // the largest share
    int32_t chunks_nb;         // of all workers
    int32_t* chunk_first;      // per worker, and one past: the worker's first chunk
    eater_chunk* chunks;
    eater_meal* meals;
    eater_mass* masses;     // beside meals, in the same order
    chunk_cursor* cursors;  // per worker: its next chunk not taken in this frame's phase 2
};

// The cells of a chunk, a bit each of its eaters; the last chunk of a share may have fewer.
inline constexpr int32_t chunk_cells_nb = 32;

// Null if memory is short.
eater_table* eater_table_alloc(int32_t workers_nb, int32_t cells_nb);
void eater_table_free(eater_table* t);
// Every chunk free to take again, for the next frame's phase 2: while no phase 2 runs.
void eater_table_rewind(eater_table* t);

// The meal of a cell: where its events stand in the queue. Taken for every event applied, so
// without a division: for 32-bit numbers the high half of id times the inverse is exactly
// id / workers_nb.
inline int64_t eater_meal_of(const eater_table* t, int32_t id) {
    const auto n = static_cast<uint32_t>(id);
    const auto k =
        t->workers_nb == 1
            ? n
            : static_cast<uint32_t>(static_cast<unsigned __int128>(t->workers_inverse) * n >> 64);
    const uint32_t worker = n - k * static_cast<uint32_t>(t->workers_nb);
    return int64_t{worker} * t->share_max + k;
}

// Chunk j's last event linked to the first of the next chunk that has any: j must have some.
void eater_chunk_link(const eater_table* t, int32_t j);
// The queue's ends set on the chunks' events, whose chunks eater_chunk_link links in chunk
// order: on one thread, after every chunk is done, into an empty queue. The queue then rests on
// the chunks' nodes, and queue_rest empties it.
void eat_events_hold(const eater_table* t, queue* q);

}  // namespace blobule

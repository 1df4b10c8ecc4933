/*
 * Cuts each worker's share of the cells into chunks, numbered worker after worker, and joins the
 * eat events left in the chunks into one list in chunk order. Linking and handing over read the
 * chunks' event counts and ends, so these must be settled first. Rewinding resets the workers'
 * cursors but leaves chunks, meals and masses as they are.
 */
#include "eater_table.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace blobule {

eater_table* eater_table_alloc(int32_t workers_nb, int32_t cells_nb) {
    auto* t = new (std::nothrow) eater_table{};
    if (t == nullptr)
        return nullptr;
    t->workers_nb = workers_nb;
    // The inverse is 2^64 / workers_nb rounded up, so the high 64 bits of its product with a
    // 32-bit number are that number divided by workers_nb. For one worker it would be 2^64, which
    // does not fit, hence 0.
    t->workers_inverse = workers_nb == 1 ? 0 : ~uint64_t{0} / static_cast<uint32_t>(workers_nb) + 1;
    t->share_max = share_cells_nb(cells_nb, workers_nb, 0);
    t->chunk_first = new (std::nothrow) int32_t[workers_nb + int64_t{1}];
    if (t->chunk_first == nullptr) {
        eater_table_free(t);
        return nullptr;
    }
    int32_t chunks_nb = 0;
    for (int32_t w = 0; w < workers_nb; w++) {
        t->chunk_first[w] = chunks_nb;
        // Rounded up: with chunks of 4, a share of 10 takes 3, the last holding 2; an empty share
        // takes none.
        chunks_nb +=
            (share_cells_nb(cells_nb, workers_nb, w) + chunk_cells_nb - 1) / chunk_cells_nb;
    }
    t->chunk_first[workers_nb] = chunks_nb;
    t->chunks_nb = chunks_nb;
    t->chunks = new (std::nothrow) eater_chunk[chunks_nb];
    t->meals = new (std::nothrow) eater_meal[int64_t{workers_nb} * t->share_max];
    t->masses = new (std::nothrow) eater_mass[int64_t{workers_nb} * t->share_max];
    t->cursors = new (std::nothrow) chunk_cursor[workers_nb];
    if (t->chunks == nullptr || t->meals == nullptr || t->masses == nullptr ||
        t->cursors == nullptr) {
        eater_table_free(t);
        return nullptr;
    }
    for (int32_t w = 0; w < workers_nb; w++)
        for (int32_t j = t->chunk_first[w]; j < t->chunk_first[w + 1]; j++) {
            const int32_t k_first = (j - t->chunk_first[w]) * chunk_cells_nb;
            const int32_t k_last =
                std::min(share_cells_nb(cells_nb, workers_nb, w), k_first + chunk_cells_nb);
            t->chunks[j] = eater_chunk{w, k_first, k_last, nullptr, nullptr, 0, 0};
        }
    for (int64_t i = 0; i < int64_t{workers_nb} * t->share_max; i++) {
        t->meals[i].first = nullptr;
        t->meals[i].settled.store(0, std::memory_order_relaxed);
        t->masses[i] = eater_mass{0, 0};
    }
    eater_table_rewind(t);
    return t;
}

// Also takes a half-built table: its arrays start null, which delete[] accepts.
void eater_table_free(eater_table* t) {
    delete[] t->chunk_first;
    delete[] t->chunks;
    delete[] t->meals;
    delete[] t->masses;
    delete[] t->cursors;
    delete t;
}

void eater_table_rewind(eater_table* t) {
    for (int32_t w = 0; w < t->workers_nb; w++)
        t->cursors[w].next.store(0, std::memory_order_relaxed);
}

// Chunk j must have events, and empty chunks are skipped: with counts 2, 0, 1, chunk 0 links to
// chunk 2. The last chunk with events ends the list with null.
void eater_chunk_link(const eater_table* t, int32_t j) {
    assert(t->chunks[j].events_nb > 0);
    int32_t next = j + 1;
    while (next < t->chunks_nb && t->chunks[next].events_nb == 0)
        next++;
    t->chunks[j].last->next = next < t->chunks_nb ? t->chunks[next].first : nullptr;
}

void eat_events_hold(const eater_table* t, queue* q) {
    int32_t first = 0, last = t->chunks_nb - 1;
    while (first <= last && t->chunks[first].events_nb == 0)
        first++;
    while (last >= first && t->chunks[last].events_nb == 0)
        last--;
    // Without any event first has passed last, and the queue is left alone.
    if (first <= last)
        queue_hold(q, t->chunks[first].first, t->chunks[last].last);
}

}  // namespace blobule

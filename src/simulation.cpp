#include "simulation.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#include "cell.h"
#include "queue.h"
#include "share_log.h"

namespace blobule {

namespace {

constexpr int32_t step_dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int32_t step_dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

bool cell_is_outside(const cell* c, int32_t width, int32_t height) {
    return c->x <= 0 || c->x >= width || c->y <= 0 || c->y >= height;
}

int32_t overshoot(int32_t v, int32_t limit) {
    if (v < 0)
        return -v;
    if (v > limit)
        return v - limit;
    return 0;
}

// Straight headings reverse, diagonal ones turn a quarter clockwise, whatever edge was reached.
uint32_t direction_turned(uint32_t direction) {
    return direction % 2 == 0 ? (direction + 4) % 8 : (direction + 2) % 8;
}

}  // namespace

void cell_step(cell* c, int32_t distance) {
    if (c->direction > 7)
        return;
    c->x += step_dx[c->direction] * distance;
    c->y += step_dy[c->direction] * distance;
}

void cell_move(cell* c, int32_t width, int32_t height, uint32_t* state, double prob_change_dir) {
    const auto speed = static_cast<int32_t>(cell_speed(c->mass));
    int32_t distance = speed;
    if (cell_is_outside(c, width, height)) {
        c->direction = direction_turned(c->direction);
        const int32_t pull = int_max(overshoot(c->x, width), overshoot(c->y, height));
        distance = int_max(speed, pull);
    } else if (rand_chance(prob_change_dir, state)) {
        uint32_t direction;
        do
            direction = static_cast<uint32_t>(rand_between(0, 8, state));
        while (direction == c->direction);
        c->direction = direction;
    }
    cell_step(c, distance);
}

void cell_feed(cell* c, worker* w) {
    if (c->mass < c->mass_cap)
        cell_eat_food(c, w);
}

namespace {

void slot_clear(worker* w, int64_t x, int64_t y) {
    share_log* log = w->log;
    if (log != nullptr) {
        // The grid stands still: the clear is the settling's to make, in the share's turn.
        if (log->clears_nb == log->clears_max)
            log->full = true;
        else
            log->clears[log->clears_nb++] =
                slot_at{static_cast<int32_t>(x), static_cast<int32_t>(y)};
        return;
    }
    // Not read again. One atomic store, which needs no lock: clears store the same value, and
    // no other store of the slot ever took one.
    food_clear(w->board, x, y);
    w->counts.food_eaten++;
}

// The full slots of one word, those of rows [y_first, y_last] only, cleared; true if any.
bool word_eat(worker* w, int64_t x, int64_t word_y, int64_t y_first, int64_t y_last) {
    uint64_t word = food_word_load(w->board->foods[x], word_y);
    if (word_y < y_first)
        word &= ~uint64_t{0} << 8 * (y_first - word_y);
    if (word_y + 7 > y_last)
        word &= ~uint64_t{0} >> 8 * (word_y + 7 - y_last);
    const bool eaten = word != 0;
    for (; word != 0; word &= ~(uint64_t{0xff} << 8 * (std::countr_zero(word) / 8)))
        slot_clear(w, x, word_y + std::countr_zero(word) / 8);
    return eaten;
}

// Clears every full slot of column x in rows [y_first, y_last]; true if it cleared any. Only
// the words that the summary says may hold food are read.
bool column_eat(worker* w, int64_t x, int64_t y_first, int64_t y_last) {
    const board* b = w->board;
    bool eaten = false;
    for (int64_t first = y_first / 8, last = y_last / 8; first <= last;) {
        // The summary bits of words first .. last that lie in one summary word.
        const int64_t stop = std::min(last, first / 64 * 64 + 63);
        uint64_t words = food_summary_word(b, x, 8 * first)->load(std::memory_order_relaxed);
        words &= ~uint64_t{0} << first % 64;
        words &= ~uint64_t{0} >> (63 - stop % 64);
        for (; words != 0; words &= words - 1) {
            const int64_t word_y = 8 * (first / 64 * 64 + std::countr_zero(words));
            if (word_eat(w, x, word_y, y_first, y_last))
                eaten = true;
        }
        first = stop + 1;
    }
    return eaten;
}

void food_search_log(worker* w, feed_record* f);

}  // namespace

void cell_eat_food(cell* c, worker* w) {
    const struct board* board = w->board;
    const int64_t r = c->radius;
    share_log* log = w->log;
    feed_record* f = nullptr;
    if (log != nullptr) {
        f = &log->feeds[log->feeds_nb];
        *f = feed_record{log->k,
                         c->mass,
                         c->x,
                         c->y,
                         c->radius,
                         log->clears_nb,
                         0,
                         0,
                         0,
                         0,
                         static_cast<int32_t>(w->counts.resurrected)};
    }
    bool eaten = false;
    // Column by column, since a column is contiguous in memory, each over the disc's span in it.
    // Which slots are cleared does not depend on the order they are visited in.
    const int64_t x_first = std::max<int64_t>(int64_t{c->x} - r, 0);
    const int64_t x_last = std::min<int64_t>(int64_t{c->x} + r, board->width - 1);
    if (x_first <= x_last) {
        disc_walk walk = disc_walk_start(r, x_first - c->x);
        for (int64_t x = x_first; x <= x_last; x++, disc_walk_next(&walk)) {
            const int64_t y_first = std::max<int64_t>(c->y - walk.h, 0);
            const int64_t y_last = std::min<int64_t>(c->y + walk.h, board->height - 1);
            if (y_first <= y_last && column_eat(w, x, y_first, y_last))
                eaten = true;
        }
    }
    if (eaten)
        cell_grow(c, 1);
    if (f == nullptr) {
        food_spawn(w, w->prob_new_food);
        return;
    }
    f->clears_nb = log->clears_nb - f->clears_first;
    food_search_log(w, f);
    if (!log->full)
        log->feeds_nb++;
}

namespace {

bool board_has_empty_slot(const board* b) {
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            if (food_load(b, x, y) == 0)
                return true;
    return false;
}

}  // namespace

void food_spawn(worker* w, double p) {
    if (rand_chance(p, w->seed))
        food_place(w);
}

void food_place(worker* w) {
    struct board* board = w->board;
    const int64_t slots_nb = static_cast<int64_t>(board->width) * board->height;
    int64_t failed_nb = 0;
    for (;;) {
        const int32_t x = rand_between(0, board->width, w->seed);
        const int32_t y = rand_between(0, board->height, w->seed);
        // The largest draw lands one past the grid: such a place counts as taken.
        if (x < board->width && y < board->height && food_load(board, x, y) == 0) {
            food_store(board, x, y, 1);
            if (w->fills != nullptr)
                fills_add(w->fills, x, y);
            w->counts.food_spawned++;
            return;
        }
        // A full grid would keep the search going for ever; look now and then whether it is.
        if (++failed_nb % slots_nb == 0 && !board_has_empty_slot(board))
            return;
    }
}

namespace {

// food_spawn on the standing grid: the places tried go to the log and none is filled.
void food_search_log(worker* w, feed_record* f) {
    share_log* log = w->log;
    f->places_first = log->places_nb;
    if (!rand_chance(w->prob_new_food, w->seed))
        return;
    f->seed_search = *w->seed;
    // The cells after a search are the ones that may have to run again.
    if (log->undo_first == w->assigned_nb)
        log->undo_first = log->k + 1;
    const struct board* board = w->board;
    const int64_t slots_nb = static_cast<int64_t>(board->width) * board->height;
    for (int64_t failed_nb = 1;; failed_nb++) {
        if (log->places_nb == log->places_max) {
            log->full = true;
            return;
        }
        const int32_t x = rand_between(0, board->width, w->seed);
        const int32_t y = rand_between(0, board->height, w->seed);
        log->places[log->places_nb++] = slot_at{x, y};
        if (x < board->width && y < board->height && food_load(board, x, y) == 0)
            break;
        // Whether the grid is full in the share's turn is for the settling to find.
        if (failed_nb % slots_nb == 0) {
            log->full = true;
            return;
        }
    }
    f->places_nb = log->places_nb - f->places_first;
}

}  // namespace

namespace {

// Cells fetched ahead of the one moved or brought back.
constexpr int32_t cells_lookahead = 4;

void share_cells_run(worker* w) {
    struct board* board = w->board;
    share_log* log = w->log;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        // Last written by the crew member that applied the events to them.
        if (k + cells_lookahead < w->assigned_nb)
            __builtin_prefetch(&board->cells[w->assigned_cells[k + cells_lookahead]], 1);
        cell* c = &board->cells[w->assigned_cells[k]];
        assert(c->id == w->assigned_cells[k]);
        if (log != nullptr) {
            if (k >= log->undo_first)
                log->undo[k - log->undo_first] = *c;
            log->k = k;
            if (c->alive && c->mass < c->mass_cap) {
                log->before = *c;
                log->seed_before = *w->seed;
            }
        }
        if (c->alive) {
            cell_move(c, board->width, board->height, w->seed, w->prob_change_dir);
            cell_feed(c, w);
            if (log != nullptr && log->full) {
                // No room for this cell: it and the rest of the share run in the settling.
                *c = log->before;
                *w->seed = log->seed_before;
                log->stopped_at = k;
                return;
            }
        } else if (rand_chance(w->prob_resurrection, w->seed)) {
            // Back, but neither moved nor fed until the next frame.
            cell_spawn(c, c->id, board->width, board->height, w->seed);
            w->counts.resurrected++;
        }
    }
}

}  // namespace

void worker_phase1(worker* w) {
    w->counts = worker_counts{0, 0, 0};
    if (w->log != nullptr)
        share_log_begin(w->log, w->assigned_nb);
    share_cells_run(w);
    worker_index_cells(w);
}

namespace {

// One eater's victims in ascending id. A giant's hundreds are ordered through a bit per id:
// setting the bits and reading them back costs a few operations a victim and one read per 64
// ids, where a sort costs dozens of comparisons a victim. Every cell is filed once, so no id
// comes twice, and reading a word back clears it for the next eater.
void victims_order(int32_t* victims, int32_t victims_nb, uint64_t* seen, int32_t cells_nb) {
    if (victims_nb < 32 || victims_nb * int64_t{16} < victims_seen_words(cells_nb)) {
        std::sort(victims, victims + victims_nb);
        return;
    }
    int32_t word_first = INT32_MAX, word_last = 0;
    for (int32_t i = 0; i < victims_nb; i++) {
        const int32_t id = victims[i];
        seen[id / 64] |= uint64_t{1} << id % 64;
        word_first = std::min(word_first, id / 64);
        word_last = std::max(word_last, id / 64);
    }
    int32_t k = 0;
    for (int32_t word = word_first; word <= word_last; word++) {
        for (uint64_t bits = seen[word]; bits != 0; bits &= bits - 1)
            victims[k++] = word * 64 + std::countr_zero(bits);
        seen[word] = 0;
    }
    assert(k == victims_nb);
}

// Cells whose buckets are fetched ahead of the one filed.
constexpr int32_t filing_lookahead = 8;

}  // namespace

void worker_index_cells(worker* w) {
    board* board = w->board;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        if (k + filing_lookahead < w->assigned_nb) {
            const cell* ahead = &board->cells[w->assigned_cells[k + filing_lookahead]];
            if (ahead->alive)
                cell_index_file_ahead(board->index, ahead);
        }
        const cell* c = &board->cells[w->assigned_cells[k]];
        if (c->alive)
            cell_index_file(board->index, c);
    }
}

namespace {

// The eat events of one chunk, into pool: every live eater's victims, by eater in share order
// and by victim id; each share position's meal written, empty where there are none.
void chunk_search(const worker* w, eater_table* t, eater_chunk* chunk, node_pool* pool,
                  victims_scratch* victims) {
    const struct board* board = w->board;
    queue_batch events{pool, nullptr, nullptr};
    int32_t events_nb = 0;
    uint32_t eaters = 0;
    eater_meal* meals = t->meals + int64_t{w->number} * t->share_max;
    eater_mass* masses = t->masses + int64_t{w->number} * t->share_max;
    for (int32_t k = chunk->k_first; k < chunk->k_last; k++) {
        const cell* e = &board->cells[w->assigned_cells[k]];
        meals[k].first = nullptr;
        meals[k].settled.store(0, std::memory_order_relaxed);
        masses[k] = eater_mass{e->mass, 0};
        if (!e->alive)
            continue;
        // Buckets hold their cells in no useful order; the events of one eater go by victim id.
        const int32_t victims_nb = cell_index_victims(board->index, e, victims->ids);
        assert(victims_nb <= board->cells_nb);
        if (victims_nb == 0)
            continue;
        victims_order(victims->ids, victims_nb, victims->seen, board->cells_nb);
        meals[k].first = batch_push_eats(&events, e->id, victims->ids, victims_nb);
        masses[k].events_nb = victims_nb;
        events_nb += victims_nb;
        eaters |= uint32_t{1} << (k - chunk->k_first);
    }
    chunk->first = events.first;
    chunk->last = events.last;
    chunk->events_nb = events_nb;
    chunk->eaters = eaters;
}

// Takes the chunks of worker w's share that are left, one by one.
void share_chunks_take(const worker* w, node_pool* pool, victims_scratch* victims) {
    eater_table* t = w->world->eaters;
    const int32_t first = t->chunk_first[w->number];
    const int32_t chunks_nb = t->chunk_first[w->number + 1] - first;
    std::atomic<int32_t>* next = &t->cursors[w->number].next;
    // A look first: a share already taken costs no write to the line its owner works on.
    while (next->load(std::memory_order_relaxed) < chunks_nb) {
        const int32_t j = next->fetch_add(1, std::memory_order_relaxed);
        if (j >= chunks_nb)
            return;
        chunk_search(w, t, &t->chunks[first + j], pool, victims);
    }
}

}  // namespace

void phase2_chunks_take(const world* w, const int32_t* shares, int32_t shares_nb, node_pool* pool,
                        victims_scratch* victims) {
    // The queue was emptied last frame, so every node of the pool is free again.
    node_pool_reset(pool);
    const worker* workers = w->workers;
    const int32_t workers_nb = w->workers_nb;
    for (int32_t i = 0; i < shares_nb; i++)
        share_chunks_take(&workers[shares[i]], pool, victims);
    const int32_t start = shares_nb > 0 ? shares[0] : 0;
    for (int32_t i = 0; i < workers_nb; i++)
        share_chunks_take(&workers[(start + i) % workers_nb], pool, victims);
}

void worker_refresh(worker* w) {
    w->food_nb = food_refresh(w->board, w->number, w->workers_nb);
    cell_index_clear_share(w->board->index, w->number, w->workers_nb);
}

}  // namespace blobule

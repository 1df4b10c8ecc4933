#include "share_log.h"

#include <algorithm>
#include <bit>
#include <new>

#include "cell.h"
#include "cell_index.h"
#include "food.h"
#include "simulation.h"

namespace blobule {

namespace {

// Room for a share's clears and places: a few a cell, as the first frames of a world with food
// take them. A share that needs more stops and is run in its turn on the real grid.
int32_t clears_room(int32_t assigned_nb) {
    return 32 * assigned_nb + 4096;
}

int32_t places_room(int32_t assigned_nb) {
    return 4 * assigned_nb + 1024;
}

bool share_log_alloc(share_log* log, int32_t assigned_nb) {
    *log = share_log{};
    log->clears_max = clears_room(assigned_nb);
    log->places_max = places_room(assigned_nb);
    log->feeds = new (std::nothrow) feed_record[assigned_nb];
    log->clears = new (std::nothrow) slot_at[log->clears_max];
    log->places = new (std::nothrow) slot_at[log->places_max];
    log->undo = new (std::nothrow) cell[assigned_nb];
    return log->feeds != nullptr && log->clears != nullptr && log->places != nullptr &&
           log->undo != nullptr;
}

void share_log_free(share_log* log) {
    delete[] log->feeds;
    delete[] log->clears;
    delete[] log->places;
    delete[] log->undo;
}

bool dirty_at(const dirty_map* d, int64_t x, int64_t y) {
    return (d->words[x * d->words_per_column + y / 64] >> y % 64 & 1) != 0;
}

void dirty_clear(dirty_map* d) {
    for (int64_t i = 0; i < d->touched_nb; i++)
        d->words[d->touched[i]] = 0;
    d->touched_nb = 0;
    for (int32_t i = 0; i < d->fills_nb; i++) {
        const slot_at s = d->fills[i];
        d->fills_first[int64_t{s.y >> fills_shift} * d->fills_columns + (s.x >> fills_shift)] = -1;
    }
    d->fills_nb = 0;
}

// The slots of f's disc that hold food in f's turn, cleared: those found full on the standing
// grid that nobody has written since, and the written ones that hold food now, which were filled
// in the settling. How many.
int64_t disc_settle(board* b, dirty_map* d, const feed_record* f, const slot_at* clears) {
    int64_t cleared_nb = 0;
    const int64_t r = f->radius;
    if (d->fills_nb > 0) {
        // The squares of the disc's bounds on the board; a slot lies in the disc where
        // disc_walk's half widths have it, within r of the centre.
        const int32_t sx_first =
            static_cast<int32_t>(std::max<int64_t>(f->x - r, 0) >> fills_shift);
        const int32_t sx_last =
            static_cast<int32_t>(std::min<int64_t>(int64_t{f->x} + r, b->width - 1) >> fills_shift);
        const int32_t sy_first =
            static_cast<int32_t>(std::max<int64_t>(f->y - r, 0) >> fills_shift);
        const int32_t sy_last = static_cast<int32_t>(
            std::min<int64_t>(int64_t{f->y} + r, b->height - 1) >> fills_shift);
        for (int32_t sy = sy_first; sy <= sy_last; sy++)
            for (int32_t sx = sx_first; sx <= sx_last; sx++)
                for (int32_t i = d->fills_first[int64_t{sy} * d->fills_columns + sx]; i >= 0;
                     i = d->fills_next[i]) {
                    const slot_at s = d->fills[i];
                    const int64_t dx = s.x - f->x, dy = s.y - f->y;
                    if (dx * dx + dy * dy <= r * r && food_load(b, s.x, s.y) != 0) {
                        food_clear(b, s.x, s.y);
                        cleared_nb++;
                    }
                }
    }
    for (int32_t j = 0; j < f->clears_nb; j++) {
        const slot_at s = clears[j];
        if (!dirty_at(d, s.x, s.y)) {
            food_clear(b, s.x, s.y);
            dirty_mark(d, s.x, s.y);
            cleared_nb++;
        }
    }
    return cleared_nb;
}

// Whether f's search, in its turn, tries the same places: each place it found taken is taken
// still, and the one it filled is still empty. Only a written slot can have changed.
bool search_holds(const board* b, const dirty_map* d, const feed_record* f, const slot_at* places) {
    for (int32_t j = 0; j < f->places_nb; j++) {
        const slot_at p = places[j];
        // The largest draw lands one past the grid: taken whatever the grid holds.
        if (p.x >= b->width || p.y >= b->height || !dirty_at(d, p.x, p.y))
            continue;
        const bool empty = food_load(b, p.x, p.y) == 0;
        if (empty != (j == f->places_nb - 1))
            return false;
    }
    return true;
}

// Share wk's cells from k_first on run again in their turn on the real grid, the slots they
// write marked. Most cells move as they did on the standing grid, where only a change of heading
// or a return draws another place: one that feeds where it fed there, as large, found what its
// record holds, and only the slots written since need a look.
void share_rerun(worker* wk, const share_log* log, dirty_map* d, int32_t k_first) {
    board* b = wk->board;
    wk->dirty = d;
    int32_t j = 0;
    for (int32_t k = k_first; k < wk->assigned_nb; k++) {
        cell* c = &b->cells[wk->assigned_cells[k]];
        if (!c->alive) {
            if (rand_chance(wk->prob_resurrection, wk->seed)) {
                cell_spawn(c, c->id, b->width, b->height, wk->seed);
                wk->counts.resurrected++;
            }
            continue;
        }
        cell_move(c, b->width, b->height, wk->seed, wk->prob_change_dir);
        if (c->mass >= c->mass_cap)
            continue;
        while (j < log->feeds_nb && log->feeds[j].k < k)
            j++;
        const feed_record* f = j < log->feeds_nb ? &log->feeds[j] : nullptr;
        if (f == nullptr || f->k != k || f->x != c->x || f->y != c->y || f->radius != c->radius) {
            cell_eat_food(c, wk);
            continue;
        }
        const int64_t cleared_nb = disc_settle(b, d, f, log->clears + f->clears_first);
        wk->counts.food_eaten += cleared_nb;
        if (cleared_nb > 0)
            cell_grow(c, 1);
        food_spawn(wk, wk->prob_new_food);
    }
}

// Share wk's log settled on the real grid; true if cells have run again, and so may no longer
// stand where the share filed them in the index.
bool share_settle(worker* wk, share_log* log, dirty_map* d) {
    board* b = wk->board;
    bool changed = false;
    wk->log = nullptr;
    wk->counts.food_eaten = 0;
    wk->counts.food_spawned = 0;
    int32_t again_from = log->stopped_at;
    for (int32_t j = 0; j < log->feeds_nb; j++) {
        const feed_record* f = &log->feeds[j];
        const int64_t cleared_nb = disc_settle(b, d, f, log->clears + f->clears_first);
        wk->counts.food_eaten += cleared_nb;
        if ((cleared_nb > 0) != (f->clears_nb > 0)) {
            cell* c = &b->cells[wk->assigned_cells[f->k]];
            c->mass = f->mass;
            c->radius = cell_radius(f->mass);
            if (cleared_nb > 0)
                cell_grow(c, 1);
            cell_index_mass_fix(b->index, c);
        }
        if (f->places_nb == 0)
            continue;
        const slot_at* places = log->places + f->places_first;
        if (search_holds(b, d, f, places)) {
            const slot_at p = places[f->places_nb - 1];
            food_store(b, p.x, p.y, 1);
            dirty_fill(d, p.x, p.y);
            wk->counts.food_spawned++;
            continue;
        }
        // The search takes other draws now, and with them every later cell of the share: those
        // go back to where the frame found them and run again in their turn.
        *wk->seed = f->seed_search;
        wk->dirty = d;
        food_place(wk);
        wk->dirty = nullptr;
        for (int32_t k = f->k + 1; k < log->stopped_at; k++)
            b->cells[wk->assigned_cells[k]] = log->undo[k - log->undo_first];
        wk->counts.resurrected = f->resurrected;
        again_from = f->k + 1;
        break;
    }
    if (again_from < wk->assigned_nb) {
        share_rerun(wk, log, d, again_from);
        changed = true;
    }
    wk->dirty = nullptr;
    return changed;
}

}  // namespace

share_logs* share_logs_alloc(const world* w) {
    const int32_t workers_nb = w->workers_nb;
    auto* s = new (std::nothrow) share_logs{};
    if (s == nullptr)
        return nullptr;
    s->logs = new (std::nothrow) share_log[workers_nb]();
    const board* b = w->board;
    dirty_map* d = &s->dirty;
    d->words_per_column = (b->height + 63) / 64;
    const int64_t words_nb = int64_t{b->width} * d->words_per_column;
    d->words = new (std::nothrow) uint64_t[words_nb]();
    d->touched = new (std::nothrow) int64_t[words_nb];
    d->fills_columns = (b->width >> fills_shift) + 1;
    const int64_t squares_nb = int64_t{d->fills_columns} * ((b->height >> fills_shift) + 1);
    d->fills_first = new (std::nothrow) int32_t[squares_nb];
    if (d->fills_first != nullptr)
        std::fill(d->fills_first, d->fills_first + squares_nb, -1);
    d->fills_max = b->cells_nb;
    d->fills_next = new (std::nothrow) int32_t[d->fills_max];
    d->fills = new (std::nothrow) slot_at[d->fills_max];
    bool ok = s->logs != nullptr && d->words != nullptr && d->touched != nullptr &&
              d->fills_first != nullptr && d->fills_next != nullptr && d->fills != nullptr;
    for (int32_t i = 0; ok && i < workers_nb; i++)
        ok = share_log_alloc(&s->logs[i], w->workers[i].assigned_nb);
    if (!ok) {
        share_logs_free(s, workers_nb);
        return nullptr;
    }
    return s;
}

void share_logs_free(share_logs* s, int32_t workers_nb) {
    if (s->logs != nullptr)
        for (int32_t i = 0; i < workers_nb; i++)
            share_log_free(&s->logs[i]);
    delete[] s->logs;
    delete[] s->dirty.words;
    delete[] s->dirty.touched;
    delete[] s->dirty.fills_first;
    delete[] s->dirty.fills_next;
    delete[] s->dirty.fills;
    delete s;
}

void share_log_begin(share_log* log, int32_t assigned_nb) {
    log->feeds_nb = 0;
    log->clears_nb = 0;
    log->places_nb = 0;
    log->undo_first = assigned_nb;
    log->stopped_at = assigned_nb;
    log->full = false;
}

void frame_settle(world* w) {
    share_logs* s = w->share_logs;
    bool changed = false;
    for (int32_t i = 0; i < w->workers_nb; i++)
        if (share_settle(&w->workers[i], &s->logs[i], &s->dirty))
            changed = true;
    if (changed)
        cell_index_refile(w->board->index, w->board);
    dirty_clear(&s->dirty);
}

}  // namespace blobule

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

void fills_clear(settle_fills* d) {
    for (int32_t i = 0; i < d->nb; i++) {
        const slot_at s = d->fills[i].at;
        d->first[int64_t{s.y >> fills_shift} * d->columns + (s.x >> fills_shift)] = -1;
    }
    d->nb = 0;
}

// The settling's slots lie scattered over the grid, last read by the other cores: fetched for
// writing this many clears ahead, the clears' loads and stores find them at hand.
constexpr int32_t clears_ahead = 16;

void slot_fetch_ahead(const board* b, slot_at s) {
    __builtin_prefetch(&b->foods[s.x][s.y], 1);
}

// The fills of squares [sx_first, sx_last] x [sy_first, sy_last] within r of (x, y) that hold
// food, cleared; how many. A fill found cleared leaves its square's list, for the discs after.
int64_t fills_settle(board* b, settle_fills* d, int32_t sx_first, int32_t sx_last, int32_t sy_first,
                     int32_t sy_last, int64_t x, int64_t y, int64_t r) {
    int64_t cleared_nb = 0;
    for (int32_t sy = sy_first; sy <= sy_last; sy++)
        for (int32_t sx = sx_first; sx <= sx_last; sx++)
            for (int32_t* link = &d->first[int64_t{sy} * d->columns + sx]; *link >= 0;) {
                listed_fill* fill = &d->fills[*link];
                const int64_t dx = fill->at.x - x, dy = fill->at.y - y;
                if (dx * dx + dy * dy > r * r) {
                    link = &fill->next;
                    continue;
                }
                if (food_load(b, fill->at.x, fill->at.y) != 0) {
                    food_clear(b, fill->at.x, fill->at.y);
                    cleared_nb++;
                }
                *link = fill->next;
            }
    return cleared_nb;
}

// The slots of f's disc that hold food in f's turn, cleared; how many. First the fills of the
// settling that it reaches: after them every slot of the disc written in the settling holds 0,
// so of the slots found full on the standing grid, those that hold food were never written.
int64_t disc_settle(board* b, settle_fills* d, const share_log* log, const feed_record* f) {
    int64_t cleared_nb = 0;
    const int64_t r = f->radius;
    if (d->nb > 0) {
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
        cleared_nb = fills_settle(b, d, sx_first, sx_last, sy_first, sy_last, f->x, f->y, r);
    }
    // Storing 0 where it lies already changes nothing, and leaves no branch to mispredict.
    const slot_at* clears = log->clears + f->clears_first;
    const int32_t left_nb = log->clears_nb - f->clears_first;
    for (int32_t j = 0; j < f->clears_nb; j++) {
        const slot_at s = clears[j];
        if (j + clears_ahead < left_nb)
            slot_fetch_ahead(b, clears[j + clears_ahead]);
        cleared_nb += food_load(b, s.x, s.y) != 0;
        food_clear(b, s.x, s.y);
    }
    return cleared_nb;
}

// The place that a search filled, fetched for writing this many feedings ahead.
constexpr int32_t places_ahead = 4;

// Whether f's search, in its turn, tries the same places: each place it found taken is taken
// still, and the one it filled is still empty.
bool search_holds(const board* b, const feed_record* f, const slot_at* places) {
    for (int32_t j = 0; j < f->places_nb; j++) {
        const slot_at p = places[j];
        // The largest draw lands one past the grid: taken whatever the grid holds.
        if (p.x >= b->width || p.y >= b->height)
            continue;
        const bool empty = food_load(b, p.x, p.y) == 0;
        if (empty != (j == f->places_nb - 1))
            return false;
    }
    return true;
}

// Share wk's cells from k_first on run again in their turn on the real grid, the slots they
// fill listed. Most cells move as they did on the standing grid, where only a change of heading
// or a return draws another place: one that feeds where it fed there, as large, found what its
// record holds, and only the slots written since need a look.
void share_rerun(worker* wk, const share_log* log, settle_fills* d, int32_t k_first) {
    board* b = wk->board;
    wk->fills = d;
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
        const int64_t cleared_nb = disc_settle(b, d, log, f);
        wk->counts.food_eaten += cleared_nb;
        if (cleared_nb > 0)
            cell_grow(c, 1);
        food_spawn(wk, wk->prob_new_food);
    }
}

// Share wk's log settled on the real grid. The cells run again are noted as they were filed, for
// their entries in the index to be made to hold them as they now stand.
void share_settle(worker* wk, share_log* log, share_logs* s) {
    settle_fills* d = &s->fills;
    board* b = wk->board;
    wk->log = nullptr;
    wk->counts.food_eaten = 0;
    wk->counts.food_spawned = 0;
    int32_t again_from = log->stopped_at;
    for (int32_t j = 0; j < log->feeds_nb; j++) {
        const feed_record* f = &log->feeds[j];
        if (j + places_ahead < log->feeds_nb && log->feeds[j + places_ahead].places_nb > 0) {
            const feed_record* ahead = &log->feeds[j + places_ahead];
            const slot_at p = log->places[ahead->places_first + ahead->places_nb - 1];
            if (p.x < b->width && p.y < b->height)
                slot_fetch_ahead(b, p);
        }
        const int64_t cleared_nb = disc_settle(b, d, log, f);
        wk->counts.food_eaten += cleared_nb;
        if ((cleared_nb > 0) != (f->clears_nb > 0)) {
            cell* c = &b->cells[wk->assigned_cells[f->k]];
            c->mass = f->mass;
            c->radius = cell_radius(f->mass);
            if (cleared_nb > 0)
                cell_grow(c, 1);
            s->regrown[s->regrown_nb++] = c->id;
        }
        if (f->places_nb == 0)
            continue;
        const slot_at* places = log->places + f->places_first;
        if (search_holds(b, f, places)) {
            const slot_at p = places[f->places_nb - 1];
            food_store(b, p.x, p.y, 1);
            fills_add(d, p.x, p.y);
            wk->counts.food_spawned++;
            continue;
        }
        // The search takes other draws now, and with them every later cell of the share: those
        // go back to where the frame found them and run again in their turn.
        *wk->seed = f->seed_search;
        wk->fills = d;
        food_place(wk);
        wk->fills = nullptr;
        wk->counts.resurrected = f->resurrected;
        again_from = f->k + 1;
        break;
    }
    if (again_from == wk->assigned_nb)
        return;
    for (int32_t k = again_from; k < wk->assigned_nb; k++) {
        const cell* c = &b->cells[wk->assigned_cells[k]];
        s->rerun[s->rerun_nb++] = filed_at{c->id, c->x, c->y, c->alive != 0};
    }
    for (int32_t k = again_from; k < log->stopped_at; k++)
        b->cells[wk->assigned_cells[k]] = log->undo[k - log->undo_first];
    share_rerun(wk, log, d, again_from);
    wk->fills = nullptr;
}

}  // namespace

share_logs* share_logs_alloc(const world* w) {
    const int32_t workers_nb = w->workers_nb;
    auto* s = new (std::nothrow) share_logs{};
    if (s == nullptr)
        return nullptr;
    s->logs = new (std::nothrow) share_log[workers_nb]();
    const board* b = w->board;
    settle_fills* d = &s->fills;
    d->columns = (b->width >> fills_shift) + 1;
    const int64_t squares_nb = int64_t{d->columns} * ((b->height >> fills_shift) + 1);
    d->first = new (std::nothrow) int32_t[squares_nb];
    if (d->first != nullptr)
        std::fill(d->first, d->first + squares_nb, -1);
    d->max = b->cells_nb;
    d->fills = new (std::nothrow) listed_fill[d->max];
    s->regrown = new (std::nothrow) int32_t[b->cells_nb];
    s->rerun = new (std::nothrow) filed_at[b->cells_nb];
    bool ok = s->logs != nullptr && d->first != nullptr && d->fills != nullptr &&
              s->regrown != nullptr && s->rerun != nullptr;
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
    delete[] s->fills.first;
    delete[] s->fills.fills;
    delete[] s->regrown;
    delete[] s->rerun;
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

// Cells whose buckets are fetched ahead of the one whose entry is made again: the buckets lie
// scattered, last written by the cores that filed them.
constexpr int32_t refile_ahead = 8;

void frame_settle(world* w) {
    share_logs* s = w->share_logs;
    for (int32_t i = 0; i < w->workers_nb; i++)
        share_settle(&w->workers[i], &s->logs[i], s);
    board* b = w->board;
    for (int32_t i = 0; i < s->rerun_nb; i++) {
        if (i + refile_ahead < s->rerun_nb)
            cell_index_file_ahead(b->index, &b->cells[s->rerun[i + refile_ahead].id]);
        cell_index_refile_one(b->index, &s->rerun[i], &b->cells[s->rerun[i].id]);
    }
    for (int32_t i = 0; i < s->regrown_nb; i++)
        cell_index_mass_fix(b->index, &b->cells[s->regrown[i]]);
    s->rerun_nb = 0;
    s->regrown_nb = 0;
    fills_clear(&s->fills);
}

}  // namespace blobule

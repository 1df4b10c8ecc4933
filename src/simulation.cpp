#include "simulation.h"

#include <algorithm>

#include "cell.h"
#include "queue.h"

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

// Clears every full slot of one column segment; true if it cleared any.
bool column_eat(worker* w, food_slot* column, int64_t y_first, int64_t y_last) {
    bool eaten = false;
    for (int64_t y = y_first; y <= y_last; y++) {
        if (column[y].load(std::memory_order_relaxed) == 0)
            continue;
        // Not read again under the lock: a slot two workers both saw full feeds both cells.
        pthread_mutex_lock(&w->sync->food_mutex);
        column[y].store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(&w->sync->food_mutex);
        eaten = true;
    }
    return eaten;
}

}  // namespace

void cell_eat_food(cell* c, worker* w) {
    const struct board* board = w->board;
    const int64_t r = c->radius;
    bool eaten = false;
    // Column by column, since a column is contiguous in memory. Which slots are cleared does not
    // depend on the order they are visited in.
    const int64_t x_first = std::max<int64_t>(c->x - r, 0);
    const int64_t x_last = std::min<int64_t>(c->x + r, board->width - 1);
    for (int64_t x = x_first; x <= x_last; x++) {
        const int64_t half = disc_half_width(r, x - c->x);
        const int64_t y_first = std::max<int64_t>(c->y - half, 0);
        const int64_t y_last = std::min<int64_t>(c->y + half, board->height - 1);
        if (y_first <= y_last && column_eat(w, board->foods[x], y_first, y_last))
            eaten = true;
    }
    if (eaten)
        cell_grow(c, 1);
    food_spawn(w, w->prob_new_food);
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
    if (!rand_chance(p, w->seed))
        return;
    struct board* board = w->board;
    const int64_t slots_nb = static_cast<int64_t>(board->width) * board->height;
    int64_t failed_nb = 0;
    for (;;) {
        const int32_t x = rand_between(0, board->width, w->seed);
        const int32_t y = rand_between(0, board->height, w->seed);
        // The largest draw lands one past the grid: such a place counts as taken.
        if (x < board->width && y < board->height && food_load(board, x, y) == 0) {
            food_store(board, x, y, 1);
            return;
        }
        // A full grid would keep the search going for ever; look now and then whether it is.
        if (++failed_nb % slots_nb == 0 && !board_has_empty_slot(board))
            return;
    }
}

void worker_phase1(worker* w) {
    struct board* board = w->board;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        cell* c = &board->cells[w->assigned_cells[k]];
        if (c->alive) {
            cell_move(c, board->width, board->height, w->seed, w->prob_change_dir);
            cell_feed(c, w);
        } else if (rand_chance(w->prob_resurrection, w->seed)) {
            // Back, but neither moved nor fed until the next frame.
            cell_spawn(c, c->id, board->width, board->height, w->seed);
        }
    }
}

void worker_phase2(worker* w) {
    const struct board* board = w->board;
    const cell* cells = board->cells;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        const cell* e = &cells[w->assigned_cells[k]];
        if (!e->alive)
            continue;
        const double r2 = static_cast<double>(e->radius) * static_cast<double>(e->radius);
        for (int32_t j = 0; j < board->cells_nb; j++) {
            const cell* o = &cells[j];
            if (!o->alive || o->color == e->color || e->mass <= o->mass)
                continue;
            const auto dx = static_cast<double>(int64_t{e->x} - o->x);
            const auto dy = static_cast<double>(int64_t{e->y} - o->y);
            if (dx * dx + dy * dy <= r2)
                enqueue(w->queue, eat_event_make(e->id, o->id));
        }
    }
}

void* worker_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    struct sync* sync = w->sync;
    if (sync->stop)
        return nullptr;
    for (;;) {
        worker_phase1(w);
        pthread_barrier_wait(&sync->workers_barrier);
        worker_phase2(w);
        pthread_barrier_wait(&sync->display_barrier);  // the display thread applies and draws
        pthread_barrier_wait(&sync->display_barrier);  // ... and lets the next frame begin
        if (sync->stop)
            return nullptr;
    }
}

}  // namespace blobule

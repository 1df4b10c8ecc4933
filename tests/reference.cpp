/*
 * Plays one frame on the calling thread: living cells move and eat food, live pairs are compared
 * to find who eats whom, those events change the cells, and the board is painted. Phase 2 only
 * reads the cells and puts its findings in a queue, so eaters are judged by the masses and places
 * phase 1 left. Each worker's seed passes from cell to cell, so visiting cells in another order
 * would change the outcome.
 */
#include "reference.h"

#include "cell.h"
#include "queue.h"
#include "simulation.h"

namespace blobule {

void reference_cell_eat_food(cell* c, worker* w) {
    board* b = w->board;
    const int32_t r = c->radius;
    bool eaten = false;
    for (int32_t dy = -r; dy <= r; dy++)
        for (int32_t dx = -r; dx <= r; dx++) {
            // With r = 10, the point (8, 6) is kept, as 64 + 36 = 100, but (8, 7) gives 113 and is
            // skipped.
            if (dx * dx + dy * dy > r * r)
                continue;
            const int32_t column = c->x + dx;
            const int32_t row = c->y + dy;
            if (column < 0 || row < 0 || column >= b->width || row >= b->height)
                continue;
            if (food_load(b, column, row) == 0)
                continue;
            pthread_mutex_lock(&w->sync->food_mutex);
            food_store(b, column, row, 0);
            eaten = true;
            pthread_mutex_unlock(&w->sync->food_mutex);
        }
    // One call adds at most 1 to the growth: a disc that clears seven points still grows by 1.
    if (eaten)
        cell_grow(c, 1);
    // Runs even when nothing was eaten, and after the clearing, so food that lands under the disc
    // stays for now.
    food_spawn(w, w->prob_new_food);
}

// A cell at its cap leaves the food under it and skips food_spawn too.
void reference_cell_feed(cell* c, worker* w) {
    if (c->mass < c->mass_cap)
        reference_cell_eat_food(c, w);
}

void reference_worker_phase1(worker* w) {
    board* b = w->board;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        cell* c = &b->cells[w->assigned_cells[k]];
        if (c->alive) {
            cell_move(c, b->width, b->height, w->seed, w->prob_change_dir);
            reference_cell_feed(c, w);
        } else if (rand_chance(w->prob_resurrection, w->seed)) {
            // A cell brought back here first moves and feeds in the next frame.
            cell_spawn(c, c->id, b->width, b->height, w->seed);
        }
    }
}

void reference_worker_phase2(const worker* w, queue* q) {
    const board* b = w->board;
    for (int32_t k = 0; k < w->assigned_nb; k++) {
        const cell* e = &b->cells[w->assigned_cells[k]];
        if (!e->alive)
            continue;
        const double r2 = static_cast<double>(e->radius) * static_cast<double>(e->radius);
        for (int32_t j = 0; j < b->cells_nb; j++) {
            const cell* o = &b->cells[j];
            if (!o->alive)
                continue;
            if (o->color == e->color)
                continue;
            // Strictly heavier, so equal masses leave each other alone and no pair can eat both
            // ways.
            if (!(e->mass > o->mass))
                continue;
            // Differences in 64 bits: a centre far off the board must not wrap.
            const auto dx = static_cast<double>(int64_t{e->x} - int64_t{o->x});
            const auto dy = static_cast<double>(int64_t{e->y} - int64_t{o->y});
            // Only the victim's centre counts, edge included: with radius 34, offsets (16, 30)
            // give 1156 = 34 * 34, a hit.
            if (dx * dx + dy * dy <= r2)
                enqueue(q, eat_event_make(e->id, o->id));
        }
    }
}

int64_t reference_events_apply(queue* q, board* b) {
    int64_t applied_nb = 0;
    for (eat_event event; dequeue(q, &event) == 0; applied_nb++) {
        cell* victim = &b->cells[eat_event_victim(event)];
        // The mass is read now, not when the event was queued, so a victim that has already grown
        // in this loop passes on the larger mass.
        cell_grow(&b->cells[eat_event_eater(event)], victim->mass);
        victim->alive = 0;
    }
    return applied_nb;
}

void reference_graphics_disc(graphics* g, int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
    for (int32_t dy = -r; dy <= r; dy++)
        for (int32_t dx = -r; dx <= r; dx++)
            if (dx * dx + dy * dy <= r * r)
                graphics_set_pixel(g, cx + dx, cy + dy, colour);
}

void reference_board_draw(graphics* g, const board* b) {
    graphics_fill(g, 0xffffff);
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            if (food_load(b, x, y) != 0)
                graphics_set_pixel(g, x, y, 0xff0000);
    // Discs cover food, and a higher id covers a lower one.
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        if (c->alive)
            reference_graphics_disc(g, c->x, c->y, c->radius, c->color);
    }
}

void reference_frame(graphics* g, worker* w, frame_clock* clock) {
    auto step_end = [clock](frame_step step) {
        if (clock != nullptr)
            frame_clock_step(clock, step);
    };
    queue* events = new queue;
    queue_init(events);
    for (int32_t i = 0; i < w->workers_nb; i++)
        reference_worker_phase1(&w[i]);
    step_end(step_phase1);
    // Starts once every worker has finished phase 1, because each worker compares its cells with
    // the whole board.
    for (int32_t i = 0; i < w->workers_nb; i++)
        reference_worker_phase2(&w[i], events);
    step_end(step_phase2);
    reference_events_apply(events, w->board);
    step_end(step_apply);
    reference_board_draw(g, w->board);
    step_end(step_strips);
    queue_free(events);
}

}  // namespace blobule

#include "display.h"

#include <unistd.h>

#include "cell.h"
#include "queue.h"

namespace blobule {

void display_apply_events(worker* w) {
    cell* cells = w->board->cells;
    eat_event event;
    while (dequeue(w->queue, &event) == 0) {
        cell* eater = &cells[eat_event_eater(event)];
        cell* victim = &cells[eat_event_victim(event)];
        // The victim's mass as it stands now: it may have grown earlier in this frame.
        cell_grow(eater, victim->mass);
        victim->alive = 0;
    }
}

void board_draw(graphics* g, const board* b) {
    graphics_fill(g, 0xffffff);
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            if (food_load(b, x, y) != 0)
                graphics_set_pixel(g, x, y, 0xff0000);
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        if (c->alive)
            graphics_disc(g, c->x, c->y, c->radius, c->color);
    }
}

void display_frame(graphics* g, worker* w) {
    display_apply_events(w);
    board_draw(g, w->board);
}

void sleep_remaining(timespec t0, timespec t1, double period_us) {
    const auto seconds = static_cast<int64_t>(t1.tv_sec) - static_cast<int64_t>(t0.tv_sec);
    const auto nanoseconds = static_cast<int64_t>(t1.tv_nsec) - static_cast<int64_t>(t0.tv_nsec);
    const double elapsed =
        static_cast<double>(seconds) * 1000000.0 + static_cast<double>(nanoseconds) / 1000.0;
    if (period_us > elapsed)
        usleep(static_cast<useconds_t>(period_us - elapsed));
}

}  // namespace blobule

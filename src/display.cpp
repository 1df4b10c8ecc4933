#include "display.h"

#include <unistd.h>

#include <cstring>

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

namespace {

// Every full slot of column x as a red pixel. The workers are all blocked while the display
// draws, so the column can be read as plain bytes, a word at a time: most words are empty.
void column_draw(graphics* g, const board* b, int32_t x) {
    const auto* slots = reinterpret_cast<const unsigned char*>(b->foods[x]);
    int32_t y = 0;
    for (; y + 8 <= b->height; y += 8) {
        uint64_t word;
        std::memcpy(&word, slots + y, sizeof word);
        if (word == 0)
            continue;
        for (int32_t k = 0; k < 8; k++)
            if (slots[y + k] != 0)
                graphics_set_pixel(g, x, y + k, 0xff0000);
    }
    for (; y < b->height; y++)
        if (slots[y] != 0)
            graphics_set_pixel(g, x, y, 0xff0000);
}

}  // namespace

void board_draw(graphics* g, const board* b) {
    graphics_fill(g, 0xffffff);
    for (int32_t x = 0; x < b->width; x++)
        column_draw(g, b, x);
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

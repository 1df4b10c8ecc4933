// The display thread: between its two waits on display_barrier, while every worker is blocked,
// it alone touches the cells and the queue; it applies the frame's eat events, draws the board,
// paces and shows the frame, and turns an Escape request into stop.
#pragma once

#include <ctime>

#include "graphics.h"
#include "init.h"

namespace blobule {

// Thread body; its argument is workers[0]. Null after a normal run; non-null when no window
// could be had, in which case the run has been wound down.
void* display_main(void* arg);

// The frame's work between the two waits, shared by the window and the headless runner:
// applies every queued eat event, then draws the board; the number of events applied.
int64_t display_frame(graphics* g, worker* w);

// Every queued event in queue order: the eater grows by the victim's mass, the victim dies.
// Returns how many there were.
int64_t display_apply_events(worker* w);
void board_draw(graphics* g, const board* b);
void sleep_remaining(timespec t0, timespec t1, double period_us);

// One frame of a run in figures, taken between the two waits once the frame is drawn. frame is
// the caller's to set; mass_total and mass_max are over the live cells.
struct frame_stats {
    int64_t frame, alive, mass_total, mass_max, food, eaten, resurrected, food_eaten, food_spawned;
};

// eaten: the events the frame applied; food: the full slots, as board_draw counted them
// (draw_scratch's food_nb). The rest from the cells and the workers' counts.
void frame_stats_collect(const worker* workers, int64_t eaten, int64_t food, frame_stats* s);

}  // namespace blobule

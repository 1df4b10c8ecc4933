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
// applies every queued eat event, then draws the board.
void display_frame(graphics* g, worker* w);

// Every queued event in queue order: the eater grows by the victim's mass, the victim dies.
void display_apply_events(worker* w);
void board_draw(graphics* g, const board* b);
void sleep_remaining(timespec t0, timespec t1, double period_us);

}  // namespace blobule

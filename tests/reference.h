// The frame's loops written plainly, one point at a time and in the order the rules read, with
// no index, no word-wise scans and no spans. The tests hold the product to them byte for byte,
// and the benchmarks measure against them. Built for the tests and benchmarks only.
#pragma once

#include <cstdint>

#include "frame.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

void reference_cell_eat_food(cell* c, worker* w);
void reference_cell_feed(cell* c, worker* w);
// Move, feed, resurrect; no indexing, since the reference phase 2 looks at every cell.
void reference_worker_phase1(worker* w);
void reference_worker_phase2(worker* w);

void reference_graphics_disc(graphics* g, int32_t cx, int32_t cy, int32_t r, uint32_t colour);
void reference_board_draw(graphics* g, const board* b);

// One whole frame of a one-worker world on the calling thread. With a clock, the time of each
// step goes to phase 1, phase 2, apply and strips, as the product's frame on one thread has it.
void reference_frame(graphics* g, worker* w, frame_clock* clock = nullptr);

}  // namespace blobule

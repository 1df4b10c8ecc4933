// The figures the explorer shows over the board: the overlay's line for the frame shown, and a
// live graph of the last frames. Kept apart from the picture, which they never reach.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "figure_table.h"
#include "frame.h"

namespace blobule {

// The frames the graph spans.
inline constexpr int32_t figures_kept = 512;

struct figures {
    frame_stats rows[figures_kept];  // by frame, in a ring
    int64_t shown_ns[figures_kept];  // when each was shown, CLOCK_MONOTONIC
    int64_t rows_nb;                 // added since the last clear
};

void figures_clear(figures* f);
void figures_add(figures* f, const frame_stats* s, int64_t shown_ns);
// The last row added; null before any.
const frame_stats* figures_last(const figures* f);
// Frames a second over the frames shown in the last second before now_ns; with fewer than two
// there, as at 1 frame a second, over the last two frames shown; 0 with fewer than two in all.
double figures_rate(const figures* f, int64_t now_ns);

// The overlay's line for frame s of a world of cells_nb cells, shown at rate frames a second
// for a target of target_rate: the figures that figure_table gives a word. Without events_known (a
// resumed world's first frame, which no run here counted), the cells eaten and brought back are
// left out rather than shown as 0.
std::string overlay_line(const frame_stats* s, int32_t cells_nb, double rate, double target_rate,
                         bool paused, bool events_known = true);

// Text cut into lines of at most columns characters, for a window too narrow for it: between
// the fields that two spaces part, else between words, else within a word that is longer.
std::vector<std::string> text_wrap(const std::string& text, int32_t columns);

struct graph_point {
    float x, y;
};

// The graph of one figure in the box at (x, y) of w x h: the last frame at its right edge, each
// earlier one a step of w / (figures_kept - 1) further left; the smallest value kept at its
// bottom and the largest at its top, so that a figure that changes little still shows how; one
// that stays the same lies across the middle. Returns the points written to points
// (figures_kept of room), oldest first.
int32_t figures_graph(const figures* f, const figure_entry* which, float x, float y, float w,
                      float h, graph_point* points);
// The smallest and the largest value of a figure over the kept frames; 0 for both with none.
int64_t figures_min(const figures* f, const figure_entry* which);
int64_t figures_max(const figures* f, const figure_entry* which);
// The value of a figure in the last row; 0 with none.
int64_t figures_last_value(const figures* f, const figure_entry* which);
// The frames of the oldest and of the last row kept; false with none.
bool figures_span(const figures* f, int64_t* first, int64_t* last);

}  // namespace blobule

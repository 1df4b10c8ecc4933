// What part of the board the explorer's window shows, and where. The board is scaled to fit the
// window with its proportions kept, bars filling the rest; then it may be zoomed in around a
// point of the window and panned. Screen coordinates are the window's pixels, board coordinates
// the board's, both from the top left corner.
#pragma once

#include <cstdint>

namespace blobule {

// Zoomed in no further than this many screen pixels a board pixel.
inline constexpr double view_pixel_scale_max = 32.0;

struct view {
    int32_t board_width;
    int32_t board_height;
    int32_t window_width;
    int32_t window_height;
    double zoom;      // 1: the whole board fits the window
    double center_x;  // the board point at the middle of the window
    double center_y;
};

struct view_rect {
    double x, y, w, h;
};

// The whole board, in a window of that size.
void view_init(view* v, int32_t board_width, int32_t board_height, int32_t window_width,
               int32_t window_height);
// The window resized: the same board point stays at its middle.
void view_resize(view* v, int32_t window_width, int32_t window_height);
// The whole board again.
void view_reset(view* v);
// Screen pixels a board pixel.
double view_scale(const view* v);
// Zoomed by factor, the board point under (screen_x, screen_y) staying under it.
void view_zoom_at(view* v, double factor, double screen_x, double screen_y);
// Dragged by (dx, dy) screen pixels: the board moves with the pointer.
void view_pan(view* v, double dx, double dy);
// The board point (x, y) brought to the middle of the window, as near as the board allows.
void view_center(view* v, double x, double y);

void view_to_board(const view* v, double screen_x, double screen_y, double* x, double* y);
void view_to_screen(const view* v, double x, double y, double* screen_x, double* screen_y);

// The board pixels to draw, a rectangle of whole pixels within the board that covers what the
// window shows, and where they go in the window (which may reach past its edges).
void view_rects(const view* v, view_rect* board_part, view_rect* screen_part);

}  // namespace blobule

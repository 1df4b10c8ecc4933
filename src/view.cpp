/*
 * Keeps a view as a board point at the middle of the window and a zoom relative to the scale at
 * which the whole board fits. The scale is worked out anew from the sizes at each call, so a
 * resize needs no stored scale updated. The functions that move or zoom the view end in
 * view_clamp, which needs the new zoom and sizes already set.
 */
#include "view.h"

#include <algorithm>
#include <cmath>

namespace blobule {

namespace {

// The tighter axis decides: a 100 x 100 board in an 800 x 600 window gets min(8, 6) = 6. Both
// board sizes must be above zero, as they divide.
double fit_scale(const view* v) {
    return std::min(static_cast<double>(v->window_width) / v->board_width,
                    static_cast<double>(v->window_height) / v->board_height);
}

// At a fit scale of 6 the zoom may reach 32 / 6, about 5.33. A tiny board may already fit at more
// than 32; the floor of 1 then keeps the clamp's bounds in order in view_zoom_at.
double zoom_max(const view* v) {
    return std::max(1.0, view_pixel_scale_max / fit_scale(v));
}

// On an axis where the window shows the whole board, the board is in the middle; elsewhere the
// window shows only the board.
double center_clamp(double center, double shown, int32_t board_size) {
    if (shown >= board_size)
        return board_size / 2.0;
    // With 40 of 100 board pixels shown, the center stays within 20 to 80.
    return std::clamp(center, shown / 2.0, board_size - shown / 2.0);
}

void view_clamp(view* v) {
    const double s = view_scale(v);
    v->center_x = center_clamp(v->center_x, v->window_width / s, v->board_width);
    v->center_y = center_clamp(v->center_y, v->window_height / s, v->board_height);
}

}  // namespace

void view_init(view* v, int32_t board_width, int32_t board_height, int32_t window_width,
               int32_t window_height) {
    *v = view{board_width, board_height, std::max(window_width, 1), std::max(window_height, 1), 1.0,
              0.0,         0.0};
    view_reset(v);
}

void view_resize(view* v, int32_t window_width, int32_t window_height) {
    v->window_width = std::max(window_width, 1);
    v->window_height = std::max(window_height, 1);
    // A larger window raises the fit scale and so lowers the highest zoom.
    v->zoom = std::min(v->zoom, zoom_max(v));
    view_clamp(v);
}

void view_reset(view* v) {
    v->zoom = 1.0;
    v->center_x = v->board_width / 2.0;
    v->center_y = v->board_height / 2.0;
}

double view_scale(const view* v) {
    return fit_scale(v) * v->zoom;
}

void view_zoom_at(view* v, double factor, double screen_x, double screen_y) {
    double x, y;
    // Taken before the zoom changes, while the old scale still holds.
    view_to_board(v, screen_x, screen_y, &x, &y);
    v->zoom = std::clamp(v->zoom * factor, 1.0, zoom_max(v));
    const double s = view_scale(v);
    v->center_x = x - (screen_x - v->window_width / 2.0) / s;
    v->center_y = y - (screen_y - v->window_height / 2.0) / s;
    view_clamp(v);
}

void view_pan(view* v, double dx, double dy) {
    const double s = view_scale(v);
    v->center_x -= dx / s;
    v->center_y -= dy / s;
    view_clamp(v);
}

void view_center(view* v, double x, double y) {
    v->center_x = x;
    v->center_y = y;
    view_clamp(v);
}

void view_to_board(const view* v, double screen_x, double screen_y, double* x, double* y) {
    const double s = view_scale(v);
    *x = v->center_x + (screen_x - v->window_width / 2.0) / s;
    *y = v->center_y + (screen_y - v->window_height / 2.0) / s;
}

void view_to_screen(const view* v, double x, double y, double* screen_x, double* screen_y) {
    const double s = view_scale(v);
    *screen_x = v->window_width / 2.0 + (x - v->center_x) * s;
    *screen_y = v->window_height / 2.0 + (y - v->center_y) * s;
}

void view_rects(const view* v, view_rect* board_part, view_rect* screen_part) {
    double left, top, right, bottom;
    view_to_board(v, 0, 0, &left, &top);
    view_to_board(v, v->window_width, v->window_height, &right, &bottom);
    const double x0 = std::max(0.0, std::floor(left));
    const double y0 = std::max(0.0, std::floor(top));
    const double x1 = std::min<double>(v->board_width, std::ceil(right));
    const double y1 = std::min<double>(v->board_height, std::ceil(bottom));
    *board_part = view_rect{x0, y0, x1 - x0, y1 - y0};
    // Mapped from the rounded corners, so that scaling stays exact: at scale 4 a left edge of 10.3
    // becomes 10, drawn from -1.2.
    double sx0, sy0, sx1, sy1;
    view_to_screen(v, x0, y0, &sx0, &sy0);
    view_to_screen(v, x1, y1, &sx1, &sy1);
    *screen_part = view_rect{sx0, sy0, sx1 - sx0, sy1 - sy0};
}

}  // namespace blobule

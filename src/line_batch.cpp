/*
 * Turns a polyline into a list of filled rectangles and submits them in one call. Horizontal and
 * vertical segments become rectangles directly, while slopes are first walked into points, which
 * are then merged into runs. Each segment leaves out its end point, which the next one starts
 * with, so that joints are covered once. The batch passed in is scratch space, cleared on each
 * gathered draw.
 */
#include "line_batch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace blobule {

namespace {

// Bresenham's points from (x1, y1) to (x2, y2), the last only when draw_last: SDL's own walk,
// so that the pixels are its (this SDL clips none of it to the window; the driver does).
void bresenham_add(line_batch* b, int x1, int y1, int x2, int y2, bool draw_last) {
    const int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    int pixels, d, dinc1, dinc2, xinc1, xinc2, yinc1, yinc2;
    if (dx >= dy) {
        pixels = dx + 1;
        // The sign of d picks the step: negative moves along the longer axis only, otherwise both
        // axes move. From (0,0) to (4,2), d goes 0, -4, 0, -4 and the points are (0,0), (1,1),
        // (2,1), (3,2), (4,2).
        d = 2 * dy - dx;
        dinc1 = dy * 2;
        dinc2 = (dy - dx) * 2;
        xinc1 = 1, xinc2 = 1, yinc1 = 0, yinc2 = 1;
    } else {
        pixels = dy + 1;
        d = 2 * dx - dy;
        dinc1 = dx * 2;
        dinc2 = (dx - dy) * 2;
        xinc1 = 0, xinc2 = 1, yinc1 = 1, yinc2 = 1;
    }
    if (x1 > x2)
        xinc1 = -xinc1, xinc2 = -xinc2;
    if (y1 > y2)
        yinc1 = -yinc1, yinc2 = -yinc2;
    if (!draw_last)
        pixels--;
    for (int i = 0, x = x1, y = y1; i < pixels; i++) {
        b->points.push_back(SDL_FPoint{static_cast<float>(x), static_cast<float>(y)});
        if (d < 0) {
            d += dinc1, x += xinc1, y += yinc1;
        } else {
            d += dinc2, x += xinc2, y += yinc2;
        }
    }
}

}  // namespace

bool lines_gathered(SDL_Renderer* r) {
    SDL_RendererInfo info;
    // A renderer that can't be queried is left to SDL too.
    if (SDL_GetRendererInfo(r, &info) != 0 || std::strcmp(info.name, "software") == 0)
        return false;
    float sx = 1, sy = 1;
    SDL_RenderGetScale(r, &sx, &sy);
    const char* method = SDL_GetHint(SDL_HINT_RENDER_LINE_METHOD);
    return sx == 1 && sy == 1 &&
           (method == nullptr || std::strcmp(method, "0") == 0 || std::strcmp(method, "") == 0);
}

void lines_draw(SDL_Renderer* r, line_batch* b, const SDL_FPoint* points, int count) {
    // A lone point draws nothing.
    if (count < 2)
        return;
    if (!lines_gathered(r)) {
        SDL_RenderDrawLinesF(r, points, count);
        return;
    }
    b->rects.clear();
    b->points.clear();
    bool drew_line = false, draw_last = false;
    for (int i = 0; i < count - 1; i++) {
        const SDL_FPoint p = points[i], q = points[i + 1];
        const bool same_x = p.x == q.x, same_y = p.y == q.y;
        // The last point is drawn unless the line closes on its first.
        if (i == count - 2) {
            // When no earlier segment drew, the end is kept even if it equals the start, so two
            // identical points still give one pixel.
            if (!drew_line || q.x != points[0].x || q.y != points[0].y)
                draw_last = true;
        } else if (same_x && same_y) {
            continue;
        }
        if (same_x) {
            const float top = std::min(p.y, q.y), bottom = std::max(p.y, q.y);
            SDL_FRect rect{p.x, top, 1, bottom - top + (draw_last ? 1.0f : 0.0f)};
            // Going up, the end left out is the top one, so the rectangle shifts down: from y 5 to
            // 2 it covers 3, 4 and 5.
            if (!draw_last && q.y < p.y)
                rect.y += 1;
            b->rects.push_back(rect);
        } else if (same_y) {
            const float left = std::min(p.x, q.x), right = std::max(p.x, q.x);
            SDL_FRect rect{left, p.y, right - left + (draw_last ? 1.0f : 0.0f), 1};
            // Likewise leftwards: from x 8 to 3 it covers 4 to 8.
            if (!draw_last && q.x < p.x)
                rect.x += 1;
            b->rects.push_back(rect);
        } else {
            bresenham_add(b, static_cast<int>(std::round(p.x)), static_cast<int>(std::round(p.y)),
                          static_cast<int>(std::round(q.x)), static_cast<int>(std::round(q.y)),
                          draw_last);
        }
        drew_line = true;
    }
    // Bresenham's points in runs along a column or a row, each run one rectangle one pixel wide,
    // which covers the pixels its points would.
    for (size_t i = 0; i < b->points.size();) {
        const SDL_FPoint first = b->points[i];
        size_t run = 1;
        // The distance from the first point must grow by one each time, in either direction. A run
        // may pass from one slope into the next, as their points share one list.
        while (i + run < b->points.size() && b->points[i + run].x == first.x &&
               std::fabs(b->points[i + run].y - first.y) == static_cast<float>(run))
            run++;
        if (run > 1) {
            const float top = std::min(first.y, b->points[i + run - 1].y);
            b->rects.push_back(SDL_FRect{first.x, top, 1, static_cast<float>(run)});
            i += run;
            continue;
        }
        // Reached only with run still 1, so a point with no neighbour in line ends up as a 1 by 1
        // rectangle.
        while (i + run < b->points.size() && b->points[i + run].y == first.y &&
               std::fabs(b->points[i + run].x - first.x) == static_cast<float>(run))
            run++;
        const float left = std::min(first.x, b->points[i + run - 1].x);
        b->rects.push_back(SDL_FRect{left, first.y, static_cast<float>(run), 1});
        i += run;
    }
    if (!b->rects.empty())
        SDL_RenderFillRectsF(r, b->rects.data(), static_cast<int>(b->rects.size()));
}

}  // namespace blobule

#include "graphics.h"

#include <algorithm>
#include <new>

#include "cell.h"

namespace blobule {

graphics* graphics_offscreen_init(int32_t width, int32_t height) {
    const auto pixels_nb = static_cast<int64_t>(width) * height;
    auto* pixels = new (std::nothrow) uint32_t[pixels_nb]();
    if (pixels == nullptr)
        return nullptr;
    auto* g = new (std::nothrow) graphics{nullptr, nullptr, nullptr, pixels, width, height};
    if (g == nullptr)
        delete[] pixels;
    return g;
}

void graphics_offscreen_free(graphics* g) {
    delete[] g->pixels;
    delete g;
}

void graphics_fill(graphics* g, uint32_t colour) {
    std::fill_n(g->pixels, static_cast<int64_t>(g->width) * g->height, colour);
}

void graphics_disc(graphics* g, int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
    // Row by row, each row one clipped span: the same pixels as testing every point of the
    // bounding square against dx * dx + dy * dy <= r * r.
    const int64_t y_first = std::max<int64_t>(int64_t{cy} - r, 0);
    const int64_t y_last = std::min<int64_t>(int64_t{cy} + r, g->height - 1);
    for (int64_t y = y_first; y <= y_last; y++) {
        const int64_t half = disc_half_width(r, y - cy);
        const int64_t x_first = std::max<int64_t>(cx - half, 0);
        const int64_t x_last = std::min<int64_t>(cx + half, g->width - 1);
        if (x_first <= x_last)
            std::fill(g->pixels + y * g->width + x_first, g->pixels + y * g->width + x_last + 1,
                      colour);
    }
}

}  // namespace blobule

// The graphics context: a full-screen SDL2 window showing a pixel buffer of the board's size
// (or, for the explorer, a normal window showing it as its view asks).
// Drawing is plain writes into the buffer; SDL2 sees it once per frame in graphics_present.
// An off-screen context has the buffer alone, for running without a window.
#pragma once

#include <cstdint>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace blobule {

struct graphics {
    SDL_Window* window;
    SDL_Renderer* renderer;
    SDL_Texture* texture;
    uint32_t* pixels;  // 0x00RRGGBB, rows top to bottom, each left to right
    int32_t width;
    int32_t height;
};

// Window side: null on any failure, without a message.
graphics* graphics_init(const char* title, uint32_t width, uint32_t height);
// The same in a normal window that can be resized, fitted to the screen with the board's
// proportions, the cursor shown: the explorer's. Freed by graphics_free.
graphics* graphics_window_init(const char* title, uint32_t width, uint32_t height);
// Such a window made to cover the screen, or back as it was.
void graphics_full_screen(graphics* g, bool on);
// After graphics_init has failed, its report on stderr: "Graphic mode initialization failed!",
// and when there was a display to open the window on, a line that names why (the renderer's
// texture size limit, or SDL2's own words).
void graphics_init_failure_write();
void graphics_present(graphics* g);
// The window's pending events taken from the X server into SDL2's queue, as a present does.
void graphics_pump(graphics* g);
// Null while the window stands; once it is lost (the X server gone, the window destroyed by
// another program), the line that says so. Nothing is shown from then on.
const char* graphics_lost(const graphics* g);
// Whether the window was lost with the connection to its X server. The process must then end
// without the exit handlers of the libraries on that connection, which wait for it for ever.
bool graphics_connection_broken();
void graphics_free(graphics* g);
// The key code of the first pending key-down, dropping every event before it; 0 if none.
int32_t read_key();

// A context with no window; null if the buffer cannot be had.
graphics* graphics_offscreen_init(int32_t width, int32_t height);
void graphics_offscreen_free(graphics* g);

// Drawing point by point, as the rules describe a frame's picture: a pixel (clipped to the
// buffer), the whole buffer, a filled disc. The frames draw through the crew instead (display.h),
// band by band, each pixel once; these stay the context's own operations, which the tests' plain
// drawing and the benchmarks hold the crew's to.
inline void graphics_set_pixel(graphics* g, int32_t x, int32_t y, uint32_t colour) {
    if (x >= 0 && x < g->width && y >= 0 && y < g->height)
        g->pixels[x + static_cast<int64_t>(y) * g->width] = colour;
}

void graphics_fill(graphics* g, uint32_t colour);
void graphics_disc(graphics* g, int32_t cx, int32_t cy, int32_t r, uint32_t colour);

}  // namespace blobule

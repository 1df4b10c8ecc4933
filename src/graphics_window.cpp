// The window side of the graphics context, over SDL2. Only the display thread calls these,
// except read_key, which the escape watcher calls: it only takes events from SDL2's queue
// (thread-safe), while the display thread pumps them in graphics_present.
#include <SDL.h>
#include <stdlib.h>

#include <new>

#include "graphics.h"

namespace blobule {

namespace {

void graphics_hints() {
    // Without a display, fail rather than fall back to an invisible off-screen driver; a driver
    // the user names in SDL_VIDEODRIVER still wins over this. Set but empty, it names none, yet
    // SDL would then try every driver it has: treat it as unset. Wayland is tried only when a
    // compositor is named: otherwise its client library, finding no XDG_RUNTIME_DIR, writes a
    // line of its own on stderr before the failure message.
    if (const char* named = SDL_getenv("SDL_VIDEODRIVER"); named != nullptr && *named == '\0')
        unsetenv("SDL_VIDEODRIVER");
    const bool wayland =
        SDL_getenv("WAYLAND_DISPLAY") != nullptr || SDL_getenv("WAYLAND_SOCKET") != nullptr;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, wayland ? "x11,wayland" : "x11");
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // Otherwise Ctrl-C and SIGTERM become quit events, which the run ignores.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

// The full-screen request is carried out by the window manager; on an X server without one the
// window would keep the size it was made with. Made as large as the desktop (and so centred at
// its corner), it fills the screen either way; the texture keeps the board's size.
SDL_Rect window_size(int board_w, int board_h) {
    SDL_DisplayMode desktop;
    if (SDL_GetDesktopDisplayMode(0, &desktop) != 0 || desktop.w <= 0 || desktop.h <= 0)
        return SDL_Rect{0, 0, board_w, board_h};
    return SDL_Rect{0, 0, desktop.w, desktop.h};
}

void graphics_release_partial(SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture,
                              uint32_t* pixels, graphics* g) {
    delete g;
    delete[] pixels;
    if (texture != nullptr)
        SDL_DestroyTexture(texture);
    if (renderer != nullptr)
        SDL_DestroyRenderer(renderer);
    if (window != nullptr)
        SDL_DestroyWindow(window);
    SDL_Quit();
}

}  // namespace

graphics* graphics_init(const char* title, uint32_t width, uint32_t height) {
    graphics_hints();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        SDL_Quit();
        return nullptr;
    }
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    const SDL_Rect size = window_size(w, h);
    SDL_Window* window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          size.w, size.h, SDL_WINDOW_FULLSCREEN_DESKTOP);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                        SDL_TEXTUREACCESS_STREAMING, w, h)
                                    : nullptr;
    auto* pixels = new (std::nothrow) uint32_t[static_cast<size_t>(width) * height]();
    auto* g = new (std::nothrow) graphics;
    if (window == nullptr || renderer == nullptr || texture == nullptr || pixels == nullptr ||
        g == nullptr) {
        graphics_release_partial(window, renderer, texture, pixels, g);
        return nullptr;
    }
    *g = graphics{window, renderer, texture, pixels, w, h};
    // The top byte of a pixel is 0: it must not act as transparency.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    SDL_ShowCursor(SDL_DISABLE);
    return g;
}

void graphics_present(graphics* g) {
    SDL_UpdateTexture(g->texture, nullptr, g->pixels, g->width * 4);
    SDL_RenderCopy(g->renderer, g->texture, nullptr, nullptr);
    SDL_RenderPresent(g->renderer);
    // Events can only be pumped on the thread that opened the window; read_key takes them.
    SDL_PumpEvents();
}

void graphics_free(graphics* g) {
    SDL_ShowCursor(SDL_ENABLE);
    SDL_DestroyTexture(g->texture);
    SDL_DestroyRenderer(g->renderer);
    SDL_DestroyWindow(g->window);
    delete[] g->pixels;
    SDL_Quit();
    delete g;
}

int32_t read_key() {
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
        if (event.type == SDL_KEYDOWN)
            return event.key.keysym.sym;
    return 0;
}

}  // namespace blobule

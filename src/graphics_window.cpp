// The window side of the graphics context, over SDL2. Only the display thread calls these,
// except read_key, which the escape watcher calls: it only takes events from SDL2's queue
// (thread-safe), while the display thread pumps them (graphics_pump, graphics_present).
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>

#include "graphics.h"

namespace blobule {

namespace {

// How the window was lost, as Xlib's handlers found it. Xlib would otherwise print its own
// report and exit from inside whichever call met the failure, with the workers mid-frame; its
// handlers are the process's, so this is too. Only the first failure is kept.
enum class loss : int { none, connection, window_destroyed, error };

struct x_watch {
    std::atomic<loss> lost{loss::none};
    std::atomic<unsigned long> window{0};  // the X id of our window, once it has one
    char cause[200];
};

x_watch watched;

// The cause of the last failed graphics_init, when there is one to name.
char init_failure[200];
bool init_failure_named;

bool x_loss_claim(loss kind) {
    loss none = loss::none;
    return watched.lost.compare_exchange_strong(none, kind);
}

// A protocol error that reaches this handler is one SDL2 did not expect (it catches those it
// does itself): the window cannot be trusted any more. Returning lets the run end in order.
int x_error_caught(Display* display, XErrorEvent* error) {
    const bool ours = error->resourceid == watched.window.load() &&
                      (error->error_code == BadWindow || error->error_code == BadDrawable);
    if (!x_loss_claim(ours ? loss::window_destroyed : loss::error))
        return 0;
    if (ours) {
        std::snprintf(watched.cause, sizeof watched.cause,
                      "Graphic mode lost: the window was destroyed by another program");
    } else {
        char text[120];
        XGetErrorText(display, error->error_code, text, sizeof text);
        std::snprintf(watched.cause, sizeof watched.cause,
                      "Graphic mode lost: X error %s, request %d", text,
                      static_cast<int>(error->request_code));
    }
    return 0;
}

int x_connection_broken(Display* display) {
    if (x_loss_claim(loss::connection))
        std::snprintf(watched.cause, sizeof watched.cause,
                      "Graphic mode lost: the connection to the X server %s broke",
                      DisplayString(display));
    return 0;
}

// Without this, Xlib exits once the handler above returns. From here on every Xlib call on the
// connection returns at once.
void x_connection_left(Display*, void*) {}

// Set before SDL2 opens its connection: SDL2 chains its own error handler to the one it finds.
void x_handlers_set() {
    XSetErrorHandler(x_error_caught);
    XSetIOErrorHandler(x_connection_broken);
}

void x_window_watch(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return;
    watched.window.store(info.info.x11.window);
    XSetIOErrorExitHandler(info.info.x11.display, x_connection_left, nullptr);
}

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

// Why the window, its renderer or the texture could not be had, in SDL2's words or, for a board
// larger than any texture the renderer can hold, in the limit's.
void init_failure_name(SDL_Window* window, SDL_Renderer* renderer, SDL_Texture* texture, int w,
                       int h) {
    init_failure_named = true;
    SDL_RendererInfo info;
    if (window == nullptr) {
        std::snprintf(init_failure, sizeof init_failure, "No window: %s", SDL_GetError());
    } else if (renderer == nullptr) {
        std::snprintf(init_failure, sizeof init_failure, "No renderer for the window: %s",
                      SDL_GetError());
    } else if (texture != nullptr) {
        init_failure_named = false;  // only memory was short
    } else if (SDL_GetRendererInfo(renderer, &info) == 0 &&
               ((info.max_texture_width > 0 && w > info.max_texture_width) ||
                (info.max_texture_height > 0 && h > info.max_texture_height))) {
        std::snprintf(init_failure, sizeof init_failure,
                      "The board, %d x %d pixels, is larger than the largest texture of the "
                      "renderer (%s), %d x %d pixels",
                      w, h, info.name, info.max_texture_width, info.max_texture_height);
    } else {
        std::snprintf(init_failure, sizeof init_failure, "No texture of the board's size: %s",
                      SDL_GetError());
    }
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

// A normal window, resizable, as large as fits in most of the screen with the board's
// proportions, placed by the window manager.
SDL_Rect window_fitted(int board_w, int board_h) {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0 || usable.w <= 0 || usable.h <= 0)
        return SDL_Rect{0, 0, board_w, board_h};
    const double scale = std::min(0.8 * usable.w / board_w, 0.8 * usable.h / board_h);
    return SDL_Rect{0, 0, std::max(1, static_cast<int>(board_w * scale)),
                    std::max(1, static_cast<int>(board_h * scale))};
}

graphics* graphics_open(const char* title, uint32_t width, uint32_t height, bool full_screen) {
    init_failure_named = false;
    graphics_hints();
    x_handlers_set();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        SDL_Quit();
        return nullptr;
    }
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    const SDL_Rect size = full_screen ? window_size(w, h) : window_fitted(w, h);
    SDL_Window* window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, size.w, size.h,
                         full_screen ? SDL_WINDOW_FULLSCREEN_DESKTOP : SDL_WINDOW_RESIZABLE);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    // Only now: an OpenGL renderer replaces the window's X window by one of its own.
    if (renderer != nullptr)
        x_window_watch(window);
    SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                                        SDL_TEXTUREACCESS_STREAMING, w, h)
                                    : nullptr;
    auto* pixels = new (std::nothrow) uint32_t[static_cast<size_t>(width) * height]();
    auto* g = new (std::nothrow) graphics;
    if (window == nullptr || renderer == nullptr || texture == nullptr || pixels == nullptr ||
        g == nullptr) {
        init_failure_name(window, renderer, texture, w, h);
        graphics_release_partial(window, renderer, texture, pixels, g);
        return nullptr;
    }
    *g = graphics{window, renderer, texture, pixels, w, h};
    // The top byte of a pixel is 0: it must not act as transparency.
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    return g;
}

}  // namespace

graphics* graphics_init(const char* title, uint32_t width, uint32_t height) {
    graphics* g = graphics_open(title, width, height, true);
    if (g != nullptr)
        SDL_ShowCursor(SDL_DISABLE);
    return g;
}

graphics* graphics_window_init(const char* title, uint32_t width, uint32_t height) {
    return graphics_open(title, width, height, false);
}

void graphics_init_failure_write() {
    std::fputs("Graphic mode initialization failed!\n", stderr);
    if (init_failure_named)
        std::fprintf(stderr, "%s\n", init_failure);
}

void graphics_present(graphics* g) {
    if (watched.lost.load() == loss::connection)
        return;
    SDL_UpdateTexture(g->texture, nullptr, g->pixels, g->width * 4);
    SDL_RenderCopy(g->renderer, g->texture, nullptr, nullptr);
    SDL_RenderPresent(g->renderer);
    graphics_pump(g);
}

void graphics_pump(graphics*) {
    // Events can only be pumped on the thread that opened the window; read_key takes them.
    if (watched.lost.load() != loss::connection)
        SDL_PumpEvents();
}

const char* graphics_lost(const graphics*) {
    return watched.lost.load() == loss::none ? nullptr : watched.cause;
}

namespace {

// Whether an EWMH window manager runs on the window's X server, which it tells by a property of
// the root window; false for any other video driver.
bool window_manager_runs(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return false;
    Display* display = info.info.x11.display;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type;
    int format;
    unsigned long items_nb, left;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                           &type, &format, &items_nb, &left, &data) == Success &&
        type == XA_WINDOW && items_nb == 1;
    if (data != nullptr)
        XFree(data);
    return found;
}

// Where the window was before it was made to cover the screen by hand.
SDL_Rect windowed_place;

}  // namespace

void graphics_full_screen(graphics* g, bool on) {
    if (window_manager_runs(g->window) ||
        (SDL_GetWindowFlags(g->window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
        SDL_SetWindowFullscreen(g->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        return;
    }
    // With no window manager to carry out the request, SDL2 would take the window to cover the
    // screen while the X server leaves it as it was: it is moved over the screen instead.
    if (on) {
        SDL_GetWindowPosition(g->window, &windowed_place.x, &windowed_place.y);
        SDL_GetWindowSize(g->window, &windowed_place.w, &windowed_place.h);
        SDL_Rect screen;
        if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(g->window), &screen) != 0)
            return;
        SDL_SetWindowBordered(g->window, SDL_FALSE);
        SDL_SetWindowPosition(g->window, screen.x, screen.y);
        SDL_SetWindowSize(g->window, screen.w, screen.h);
    } else {
        SDL_SetWindowBordered(g->window, SDL_TRUE);
        SDL_SetWindowPosition(g->window, windowed_place.x, windowed_place.y);
        SDL_SetWindowSize(g->window, windowed_place.w, windowed_place.h);
    }
}

bool graphics_connection_broken() {
    return watched.lost.load() == loss::connection;
}

void graphics_free(graphics* g) {
    // Once the window is lost, SDL2 is left as it stands: on a broken connection its teardown
    // waits for ever for the server's answers, or ends the process from inside Xlib; and the
    // escape watcher may still take events until it sees the run end.
    if (watched.lost.load() == loss::none) {
        SDL_ShowCursor(SDL_ENABLE);
        SDL_DestroyTexture(g->texture);
        SDL_DestroyRenderer(g->renderer);
        SDL_DestroyWindow(g->window);
        SDL_Quit();
    }
    delete[] g->pixels;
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

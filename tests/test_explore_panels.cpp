// The explorer's overlay, graph and threads panel drawn with no display, by SDL's software
// renderer into memory: they never write the frames' picture, and the lines of text the window
// keeps between drawings draw exactly the pixels that rendering every line anew draws, as the
// figures change and as they stand still. And on a window of a virtual X server of the test's
// own, the curves drawn together draw the pixels SDL draws a segment at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "explore.h"
#include "frame_clock.h"
#include "line_batch.h"
#include "monotonic.h"
#include "text_cache.h"

using namespace blobule;

namespace {

const char* const world_args[] = {"640",  "360", "5",  "0.02", "0.01",
                                  "0.05", "0.5", "30", "4",    "400"};

// A world with figures_kept frames of made-up figures and phase times, a cell inspected.
struct panels_fixture {
    explore e;
    frame_clock clock{};
    uint32_t walk = 7;

    panels_fixture() {
        args a;
        EXPECT_EQ(args_read(&a, args_nb, world_args), 0);
        explore_options o;
        explore_init(&e, &a, &o);
        explore_world_build(&e, nullptr);
        const board* b = e.world->board;
        for (int32_t id = 0; id < b->cells_nb && e.selected < 0; id++)
            if (b->cells[id].alive)
                explore_select(&e, b->cells[id].x, b->cells[id].y);
        for (int32_t i = 0; i < figures_kept; i++)
            frame_add();
        e.paused = true;  // no rate, which the clock would change between two drawings
        e.overlay_shown = e.graph_shown = e.threads_shown = true;
    }
    ~panels_fixture() { explore_world_free(&e); }

    // The next frame's figures and phase times, each figure a step from the last.
    void frame_add() {
        frame_stats s = *figures_last(&e.seen);
        const auto step = [this](int64_t v, int64_t size) {
            walk = walk * 1664525u + 1013904223u;
            return std::max<int64_t>(0,
                                     v + static_cast<int64_t>(walk >> 16) % (2 * size + 1) - size);
        };
        s.frame++;
        s.alive = step(s.alive, 5);
        s.mass_total = step(s.mass_total, 90);
        s.food = step(s.food, 200);
        s.eaten = step(s.eaten, 4);
        figures_add(&e.seen, &s, monotonic_ns());
        timing_begin(&e.timed, &clock);
        for (int32_t k = 0; k < frame_steps_nb; k++)
            clock.spent_ns[k] += step(300'000, 250'000);
        // The team changes now and then, as the cores it lacks do.
        const int64_t rows = timings_rows_nb(&e.timed);
        const int32_t threads = rows == 0 || (walk >> 24) % 20 == 0
                                    ? 2 + static_cast<int32_t>(walk >> 28) % 3
                                    : timings_row(&e.timed, rows - 1)->threads;
        timing_end(&e.timed, &clock, s.frame, threads);
        e.frame = s.frame;
    }
};

struct window_deleter {
    void operator()(explore_window* ew) const { explore_window_close(ew); }
};
using window_ptr = std::unique_ptr<explore_window, window_deleter>;

// The window's colours, without the alpha byte that the picture does not hold.
std::vector<uint32_t> pixels_of(const explore_window* ew, const explore& e) {
    const uint32_t* p = explore_window_pixels(ew);
    std::vector<uint32_t> pixels(p, p + static_cast<size_t>(e.a.width) * e.a.height);
    for (uint32_t& c : pixels)
        c &= 0x00ffffffu;
    return pixels;
}

std::vector<uint32_t> board_of(explore_window* ew) {
    const graphics* g = explore_window_graphics(ew);
    return std::vector<uint32_t>(g->pixels, g->pixels + static_cast<size_t>(g->width) * g->height);
}

}  // namespace

// The window shows the frames' picture as it is and draws the panels over its own copy, never
// into the picture that P saves and the frames draw into.
TEST(panels, never_write_the_frames_picture) {
    panels_fixture f;
    const window_ptr ew(explore_window_offscreen(&f.e, f.e.a.width, f.e.a.height));
    if (!ew)
        GTEST_SKIP() << "no offscreen window: the font or SDL's software renderer is missing";
    graphics* g = explore_window_graphics(ew.get());
    for (int32_t i = 0; i < g->width * g->height; i++)
        g->pixels[i] = 0x00ffffffu - static_cast<uint32_t>(i) * 2654435761u % 0x01000000u;
    const std::vector<uint32_t> picture(g->pixels, g->pixels + g->width * g->height);
    explore_window_show(ew.get(), &f.e, true);
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), g->pixels));
    const std::vector<uint32_t> shown = pixels_of(ew.get(), f.e);
    EXPECT_NE(shown, board_of(ew.get())) << "no panel drawn";

    // With nothing over it, not even the ring of the inspected cell, the picture as it is.
    f.e.overlay_shown = f.e.graph_shown = f.e.threads_shown = false;
    f.e.selected = -1;
    explore_window_show(ew.get(), &f.e, false);
    EXPECT_TRUE(std::equal(picture.begin(), picture.end(), g->pixels));
    EXPECT_EQ(pixels_of(ew.get(), f.e), board_of(ew.get()));
}

// Two windows drawing one world, one keeping its lines of text, the other rendering every line
// anew at every drawing: their pixels are the same at every step, as the figures change, stand
// still, and as the panels are hidden and shown again. Still figures render no line again.
TEST(panels, kept_lines_draw_what_rendering_them_anew_draws) {
    panels_fixture f;
    const window_ptr kept(explore_window_offscreen(&f.e, f.e.a.width, f.e.a.height));
    const window_ptr anew(explore_window_offscreen(&f.e, f.e.a.width, f.e.a.height));
    if (!kept || !anew)
        GTEST_SKIP() << "no offscreen window: the font or SDL's software renderer is missing";
    explore_window_texts(anew.get())->kept = false;
    enum class change { none, frame, hide, show, colours };
    const change steps[] = {change::none,  change::none, change::frame, change::none,
                            change::frame, change::hide, change::show,  change::colours,
                            change::frame, change::none};
    for (size_t k = 0; k < std::size(steps); k++) {
        switch (steps[k]) {
            case change::none:
                break;
            case change::frame:
                f.frame_add();
                break;
            case change::hide:
                f.e.graph_shown = f.e.threads_shown = false;
                break;
            case change::show:
                f.e.graph_shown = f.e.threads_shown = true;
                break;
            case change::colours:  // with the legend of the mass
                f.e.colours = cell_colours::mass;
                explore_tint(&f.e);
                break;
        }
        const int64_t rendered = explore_window_texts(kept.get())->rendered_nb;
        const bool taken_in = k == 0 || steps[k] == change::colours;
        explore_window_show(kept.get(), &f.e, taken_in);
        explore_window_show(anew.get(), &f.e, taken_in);
        const std::vector<uint32_t> a = pixels_of(kept.get(), f.e), b = pixels_of(anew.get(), f.e);
        EXPECT_TRUE(a == b) << "step " << k << ": "
                            << std::count_if(
                                   a.begin(), a.end(),
                                   [&](const uint32_t& p) { return p != b[&p - a.data()]; })
                            << " pixels differ";
        if (k > 0 && steps[k] == change::none) {
            EXPECT_EQ(explore_window_texts(kept.get())->rendered_nb, rendered) << "step " << k;
        }
        if (steps[k] == change::frame) {
            EXPECT_GT(explore_window_texts(kept.get())->rendered_nb, rendered) << "step " << k;
        }
    }
}

// A line is rendered once while it is drawn again, one for each colour it is drawn in; a sweep
// lets go the lines not drawn since the last, and every line when none is kept.
TEST(text_cache, renders_a_line_once_while_it_is_drawn) {
    if (TTF_Init() != 0)
        GTEST_SKIP() << "no SDL_ttf: " << TTF_GetError();
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 16, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    TTF_Font* font = TTF_OpenFont("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 13);
    if (renderer == nullptr || font == nullptr) {
        if (renderer != nullptr)
            SDL_DestroyRenderer(renderer);
        SDL_FreeSurface(surface);
        TTF_Quit();
        GTEST_SKIP() << "no software renderer or no font";
    }
    text_cache c;
    text_cache_init(&c, renderer, font);
    const SDL_Color white{255, 255, 255, 255}, red{255, 0, 0, 255};
    const text_line* a = text_cache_line(&c, "frame 12", white);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->w, 0);
    EXPECT_EQ(text_cache_line(&c, "frame 12", white), a);
    const text_line* b = text_cache_line(&c, "frame 12", red);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->texture, a->texture);
    EXPECT_EQ(c.rendered_nb, 2);
    text_cache_sweep(&c);
    // Drawn again, the white one stays; the red one, not drawn since, goes at the next sweep.
    EXPECT_EQ(text_cache_line(&c, "frame 12", white), a);
    text_cache_sweep(&c);
    EXPECT_EQ(c.lines.size(), 1u);
    EXPECT_NE(text_cache_line(&c, "frame 12", red), nullptr);
    EXPECT_EQ(c.rendered_nb, 3);
    c.kept = false;
    text_cache_sweep(&c);
    EXPECT_TRUE(c.lines.empty());
    text_cache_free(&c);
    TTF_CloseFont(font);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
    TTF_Quit();
}

namespace {

// Xvfb on a display it picks, for as long as the record lives; display empty when it could not
// be had within 10 s.
struct x_server {
    pid_t pid = -1;
    std::string display;

    x_server() {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 2);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (pid > 0 && number.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0 &&
               read(fds[0], &c, 1) == 1)
            number += c;
        close(fds[0]);
        if (!number.empty() && number.back() == '\n') {
            number.pop_back();
            display = ':';
            display += number;
        }
    }
    ~x_server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::vector<SDL_FPoint> jagged(int n, float x0, float step, float y0, float height, uint32_t seed) {
    std::vector<SDL_FPoint> points;
    for (int i = 0; i < n; i++) {
        seed = seed * 1664525u + 1013904223u;
        points.push_back(SDL_FPoint{x0 + step * static_cast<float>(i),
                                    y0 + height * static_cast<float>(seed >> 8) / 16777216.0f});
    }
    return points;
}

}  // namespace

// Curves of every kind SDL treats apart: jagged as the graph's, with straight runs and repeated
// points as the threads panel's, closed, steep on half pixels, and running off the window.
TEST(line_batch, draws_the_pixels_sdl_draws_a_segment_at_a_time) {
    const x_server x;
    if (x.display.empty())
        GTEST_SKIP() << "no Xvfb to draw on";
    setenv("DISPLAY", x.display.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("lines", 0, 0, 400, 300, SDL_WINDOW_HIDDEN);
    SDL_Renderer* r = window != nullptr ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    ASSERT_NE(r, nullptr) << SDL_GetError();
    SDL_RendererInfo info;
    SDL_GetRendererInfo(r, &info);
    if (!lines_gathered(r)) {
        SDL_DestroyRenderer(r);
        SDL_DestroyWindow(window);
        SDL_Quit();
        GTEST_SKIP() << info.name << " draws its lines itself";
    }
    std::vector<SDL_FPoint> steps;  // flat runs, rises and falls, a point twice
    for (int i = 0; i < 120; i++)
        steps.push_back(SDL_FPoint{100.0f + static_cast<float>(i),
                                   200.0f - 20.0f * static_cast<float>((i / 9) % 4)});
    steps.insert(steps.begin() + 50, steps[50]);
    const std::vector<SDL_FPoint> closed = {{10, 10}, {60, 35}, {20, 80}, {10, 10}};
    const struct {
        const char* what;
        std::vector<SDL_FPoint> points;
    } cases[] = {
        {"jagged, 300 points", jagged(300, 20, 1.2f, 150, 110, 3)},
        {"steps", steps},
        {"closed", closed},
        {"square waves, both ways",
         {{50, 50},
          {50, 120},
          {80, 120},
          {80, 40},
          {110, 40},
          {110, 100},
          {300, 250},
          {250, 250},
          {250, 200},
          {200, 200},
          {200, 260.5f}}},
        {"steep, on half pixels", {{200.5f, 10.5f}, {203.5f, 280.5f}, {199.25f, 30.75f}}},
        {"off the window", jagged(60, -40, 9, -30, 380, 11)},
        {"two points", {{5, 290}, {395, 5}}},
    };
    const auto pixels = [r] {
        std::vector<uint32_t> p(400 * 300);
        EXPECT_EQ(SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, p.data(), 400 * 4), 0);
        return p;
    };
    line_batch b;
    for (const auto& c : cases) {
        SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
        SDL_RenderClear(r);
        SDL_SetRenderDrawColor(r, 255, 220, 0, 255);
        SDL_RenderDrawLinesF(r, c.points.data(), static_cast<int>(c.points.size()));
        const std::vector<uint32_t> sdl = pixels();
        SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
        SDL_RenderClear(r);
        SDL_SetRenderDrawColor(r, 255, 220, 0, 255);
        lines_draw(r, &b, c.points.data(), static_cast<int>(c.points.size()));
        const std::vector<uint32_t> gathered = pixels();
        EXPECT_GT(std::count(sdl.begin(), sdl.end(), 0xffffdc00u), 10) << c.what;
        int differ = 0;
        for (size_t i = 0; i < sdl.size(); i++)
            differ += sdl[i] != gathered[i];
        EXPECT_EQ(differ, 0) << c.what << " on " << info.name;
    }
    SDL_DestroyRenderer(r);
    SDL_DestroyWindow(window);
    SDL_Quit();
}

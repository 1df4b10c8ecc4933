// The explorer's parts that need no window: its view of the board, the cell a click finds, the
// figures it shows, its PNG pictures, its options and what its keys change.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "display.h"
#include "explore.h"
#include "figures.h"
#include "fixtures.h"
#include "headless_run.h"
#include "inspect.h"
#include "monotonic.h"
#include "output_file.h"
#include "picture_png.h"
#include "run.h"
#include "saved_world.h"
#include "view.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

struct window_case {
    int32_t board_w, board_h, window_w, window_h;
};

const window_case windows[] = {
    {320, 240, 1280, 720},   // bars at the sides
    {3840, 2160, 800, 800},  // bars above and below
    {1001, 503, 1001, 503},  // fits exactly
    {16, 9, 1920, 1080},     // scaled up
    {16, 100000, 640, 480},  // very tall
};

}  // namespace

// Whatever the window, the board keeps its proportions and lies in the middle of it, whole.
TEST(view, the_whole_board_keeps_its_proportions) {
    for (const window_case& c : windows) {
        view v;
        view_init(&v, c.board_w, c.board_h, c.window_w, c.window_h);
        view_rect from, to;
        view_rects(&v, &from, &to);
        const std::string name = std::to_string(c.board_w) + "x" + std::to_string(c.board_h) +
                                 " in " + std::to_string(c.window_w) + "x" +
                                 std::to_string(c.window_h);
        EXPECT_EQ(from.x, 0) << name;
        EXPECT_EQ(from.y, 0) << name;
        EXPECT_EQ(from.w, c.board_w) << name;
        EXPECT_EQ(from.h, c.board_h) << name;
        EXPECT_NEAR(to.w / to.h, static_cast<double>(c.board_w) / c.board_h, 1e-9) << name;
        // One side fills the window, the other is centred within it.
        EXPECT_TRUE(std::abs(to.w - c.window_w) < 1e-6 || std::abs(to.h - c.window_h) < 1e-6)
            << name;
        EXPECT_NEAR(to.x + to.w / 2, c.window_w / 2.0, 1e-6) << name;
        EXPECT_NEAR(to.y + to.h / 2, c.window_h / 2.0, 1e-6) << name;
    }
}

// The wheel zooms around the pointer: the board point under it stays there, as long as the view
// need not move to keep within the board. It goes from the whole board to 32 screen pixels a
// board pixel, never past either.
TEST(view, zoom_keeps_the_point_under_the_pointer_and_its_bounds) {
    view v;
    view_init(&v, 3840, 2160, 1280, 720);
    const double pointers[][2] = {{640, 360}, {100, 80}, {1200, 700}, {333, 555}};
    for (const auto& p : pointers) {
        view_reset(&v);
        view_zoom_at(&v, 1.25, 640, 360);  // off the edges first
        double before_x, before_y, after_x, after_y;
        view_to_board(&v, p[0], p[1], &before_x, &before_y);
        view_zoom_at(&v, 1.25, p[0], p[1]);
        view_to_board(&v, p[0], p[1], &after_x, &after_y);
        EXPECT_NEAR(after_x, before_x, 1e-6) << p[0] << ", " << p[1];
        EXPECT_NEAR(after_y, before_y, 1e-6) << p[0] << ", " << p[1];
    }
    for (int i = 0; i < 100; i++)
        view_zoom_at(&v, 1.25, 10, 10);
    EXPECT_DOUBLE_EQ(view_scale(&v), view_pixel_scale_max);
    for (int i = 0; i < 200; i++)
        view_zoom_at(&v, 0.8, 10, 10);
    EXPECT_DOUBLE_EQ(v.zoom, 1.0);
    EXPECT_DOUBLE_EQ(view_scale(&v), 1280.0 / 3840);
}

// Zoomed in, neither a drag nor a followed cell takes the view off the board: what the window
// shows is board, and a point the view can bring to the middle is brought there.
TEST(view, pans_and_follows_within_the_board) {
    view v;
    view_init(&v, 800, 450, 800, 450);
    view_zoom_at(&v, 4, 400, 225);
    const double drags[][2] = {{5000, 0}, {-5000, 0}, {0, 3000}, {0, -3000}, {37, -12}};
    for (const auto& d : drags) {
        view_pan(&v, d[0], d[1]);
        view_rect from, to;
        view_rects(&v, &from, &to);
        EXPECT_LE(to.x, 0) << d[0] << ", " << d[1];
        EXPECT_LE(to.y, 0) << d[0] << ", " << d[1];
        EXPECT_GE(to.x + to.w, 800 - 1e-6) << d[0] << ", " << d[1];
        EXPECT_GE(to.y + to.h, 450 - 1e-6) << d[0] << ", " << d[1];
    }
    view_center(&v, 300, 200);
    double x, y;
    view_to_screen(&v, 300, 200, &x, &y);
    EXPECT_NEAR(x, 400, 1e-6);
    EXPECT_NEAR(y, 225, 1e-6);
    // A cell at the very edge stays as near the middle as the board allows.
    view_center(&v, 0, 0);
    view_to_board(&v, 0, 0, &x, &y);
    EXPECT_NEAR(x, 0, 1e-6);
    EXPECT_NEAR(y, 0, 1e-6);
}

// A click finds the cell that the picture shows there: for every pixel of a drawn board, the
// cell found has the pixel's colour, and where none is found the pixel is background or food.
TEST(cell_at, finds_the_disc_the_picture_shows) {
    uint32_t seed = 11;
    const world_ptr w(world_init(3, 200, 120, seed, 30, 40, 0.05, 0.01, 0.05, 0.5));
    board* b = w->board;
    // Dead cells are not drawn, and not found.
    for (int32_t id = 0; id < b->cells_nb; id += 7)
        b->cells[id].alive = 0;
    const picture g(graphics_offscreen_init(b->width, b->height));
    board_draw(g.get(), b);
    int64_t found_nb = 0;
    for (int32_t y = 0; y < b->height; y++)
        for (int32_t x = 0; x < b->width; x++) {
            const uint32_t shown = g->pixels[x + y * b->width];
            const int32_t id = cell_at(b, x, y);
            if (id < 0) {
                EXPECT_TRUE(shown == 0xffffff || shown == 0xff0000) << x << ", " << y;
                continue;
            }
            found_nb++;
            EXPECT_TRUE(b->cells[id].alive) << id;
            EXPECT_EQ(shown, b->cells[id].color) << x << ", " << y << ": cell " << id;
        }
    EXPECT_GT(found_nb, 0);
    EXPECT_EQ(cell_at(b, -1, 0), -1);
    EXPECT_EQ(cell_at(b, b->width, 0), -1);
    EXPECT_EQ(cell_at(b, 0, b->height), -1);
}

TEST(cell_describe, names_every_field_or_death) {
    const world_ptr w = world_make(200, 120, 6, 4);
    world_put(w, 5, cell_at(50, 60, 30, 0x12ab34));
    w->board->cells[5].direction = 3;
    EXPECT_EQ(cell_describe(w->board, 4, 5),
              "cell 5 of worker 1: mass 30, radius 36, at (50, 60), heading down-right, "
              "colour #12AB34");
    w->board->cells[5].alive = 0;
    EXPECT_EQ(cell_describe(w->board, 4, 5), "cell 5 of worker 1: dead");
}

namespace {

frame_stats row(int64_t frame, int64_t alive, int64_t mass, int64_t food) {
    frame_stats s{};
    s.frame = frame;
    s.alive = alive;
    s.mass_total = mass;
    s.mass_max = mass / 2;
    s.food = food;
    return s;
}

}  // namespace

// The graph spans the last figures_kept frames, the last at its right edge, each figure from
// its smallest value there at the bottom to its largest at the top, so that a figure that
// moves little round a large value still fills the box; one that stays the same lies across
// the middle. Older frames fall out of it, and of the time axis.
TEST(figures, graph_of_the_last_frames) {
    auto f = std::make_unique<figures>();
    figures_clear(f.get());
    std::vector<graph_point> points(figures_kept);
    const float x = 10, y = 20, w = 511, h = 100;
    int64_t first = -1, last = -1;
    EXPECT_FALSE(figures_span(f.get(), &first, &last));
    EXPECT_EQ(figures_min(f.get(), figure_named("alive")), 0);
    // Round 10000, as a steady population is: 10000, 10010, 10040.
    const int64_t alive[] = {10000, 10010, 10040};
    for (int64_t i = 1; i <= 3; i++) {
        const frame_stats r = row(i, alive[i - 1], 0, 7);
        figures_add(f.get(), &r, i);
    }
    ASSERT_EQ(figures_graph(f.get(), figure_named("alive"), x, y, w, h, points.data()), 3);
    EXPECT_FLOAT_EQ(points[2].x, x + w);
    EXPECT_FLOAT_EQ(points[1].x, x + w - 1);
    EXPECT_FLOAT_EQ(points[2].y, y);              // 10040, the largest
    EXPECT_FLOAT_EQ(points[0].y, y + h);          // 10000, the smallest
    EXPECT_FLOAT_EQ(points[1].y, y + h * 3 / 4);  // a quarter of the way up
    EXPECT_EQ(figures_min(f.get(), figure_named("alive")), 10000);
    EXPECT_EQ(figures_max(f.get(), figure_named("alive")), 10040);
    EXPECT_EQ(figures_last_value(f.get(), figure_named("alive")), 10040);
    ASSERT_TRUE(figures_span(f.get(), &first, &last));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    // A figure that stays the same lies across the middle.
    figures_graph(f.get(), figure_named("food"), x, y, w, h, points.data());
    EXPECT_FLOAT_EQ(points[0].y, y + h / 2);
    EXPECT_FLOAT_EQ(points[2].y, y + h / 2);
    // Many frames later the first ones, and their larger values, are gone.
    for (int64_t i = 4; i <= figures_kept + 100; i++) {
        const frame_stats r = row(i, i <= 100 ? 1000 : 5 + i % 2, 0, 7);
        figures_add(f.get(), &r, i);
    }
    EXPECT_EQ(figures_graph(f.get(), figure_named("alive"), x, y, w, h, points.data()),
              figures_kept);
    EXPECT_EQ(figures_min(f.get(), figure_named("alive")), 5);
    EXPECT_EQ(figures_max(f.get(), figure_named("alive")), 6);
    EXPECT_FLOAT_EQ(points[0].x, x);
    EXPECT_EQ(figures_last(f.get())->frame, figures_kept + 100);
    ASSERT_TRUE(figures_span(f.get(), &first, &last));
    EXPECT_EQ(first, 101);
    EXPECT_EQ(last, figures_kept + 100);
}

TEST(figures, rate_over_the_last_second) {
    auto f = std::make_unique<figures>();
    figures_clear(f.get());
    EXPECT_EQ(figures_rate(f.get(), 0), 0.0);
    const int64_t ms = 1'000'000;
    // 2 s at 100 frames a second, then 10 frames a second: the last frame 95 ms ago, the second
    // before now holds the ten slower frames alone.
    const frame_stats r = row(1, 1, 1, 1);
    int64_t t = 0;
    for (int i = 0; i < 200; i++, t += 10 * ms)
        figures_add(f.get(), &r, t);
    for (int i = 0; i < 10; i++, t += 100 * ms)
        figures_add(f.get(), &r, t);
    EXPECT_NEAR(figures_rate(f.get(), t - 5 * ms), 10.0, 0.01);
    // Seen 95 ms sooner, the second before holds the last ten of the faster frames as well.
    EXPECT_NEAR(figures_rate(f.get(), t - 100 * ms), 19.0, 0.01);
    // At a frame a second, the last second holds a single frame: the last two frames say.
    figures_clear(f.get());
    for (int i = 0; i < 5; i++)
        figures_add(f.get(), &r, i * 1000 * ms);
    EXPECT_NEAR(figures_rate(f.get(), 4000 * ms + 600 * ms), 1.0, 1e-9);
    figures_clear(f.get());
    figures_add(f.get(), &r, 0);
    EXPECT_EQ(figures_rate(f.get(), 600 * ms), 0.0);
}

// A line too wide for the window goes on in lines of its own: between the overlay's fields
// first, never past the width, and nothing of it lost.
TEST(figures, text_wraps_to_the_width) {
    frame_stats s = row(1234567, 56, 789, 4321);
    const std::string line = overlay_line(&s, 20000, 29.96, 30, true);
    struct wrap_case {
        std::string text;
        int32_t columns;
        std::vector<std::string> lines;
    };
    const wrap_case cases[] = {
        {"frame 3  cells 5/9", 40, {"frame 3  cells 5/9"}},
        {"frame 3  cells 5/9", 12, {"frame 3", "cells 5/9"}},
        {"mass 789 max 450  food 3", 9, {"mass 789", "max 450", "food 3"}},
        {"wrote ./abcdefghij", 6, {"wrote", "./abcd", "efghij"}},
        // A character of two bytes is never cut in two.
        {"w\xc3\xb6rld", 2, {"w", "\xc3\xb6", "rl", "d"}},
    };
    for (const wrap_case& c : cases)
        EXPECT_EQ(text_wrap(c.text, c.columns), c.lines) << c.text << " in " << c.columns;
    // The overlay's line at 512 pixels of a 7-pixel font: every figure is still there.
    const std::vector<std::string> lines = text_wrap(line, (512 - 16) / 8);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), static_cast<size_t>((512 - 16) / 8)) << l;
        joined += (joined.empty() ? "" : "  ") + l;
    }
    EXPECT_EQ(joined, line);
}

TEST(figures, overlay_line_names_each_figure) {
    frame_stats s = row(1234, 56, 789, 4321);
    s.mass_max = 450;
    s.eaten = 3;
    s.resurrected = 2;
    EXPECT_EQ(overlay_line(&s, 100, 29.96, 30, false),
              "frame 1234  cells 56/100  mass 789 max 450  food 4321  eaten 3 back 2  "
              "30.0/30 fps");
    EXPECT_EQ(overlay_line(&s, 100, 0, 7.5, true),
              "frame 1234  cells 56/100  mass 789 max 450  food 4321  eaten 3 back 2  "
              "0.0/7.5 fps  PAUSED");
    EXPECT_EQ(overlay_line(&s, 100, 0, 7.5, true, false),
              "frame 1234  cells 56/100  mass 789 max 450  food 4321  0.0/7.5 fps  PAUSED");
}

namespace {

// The figures of the last frame of a run, as its still hook collects them.
bool stats_take(void* context, display_side* d, int64_t) {
    frame_stats_collect(d, static_cast<frame_stats*>(context));
    return false;
}

}  // namespace

// Resumed, the overlay gives the figures the saved run had at that frame, and leaves out the
// cells eaten and brought back, which the file does not hold, rather than showing them as 0;
// the next frame has them all.
TEST(explore, resumed_overlay_gives_the_saved_frame_s_figures) {
    uint32_t seed = 7;
    const args a{96, 64, seed, 0.2, 0.05, 0.3, 0.2, 30, 2, 40};
    const world_ptr w(world_init(a.workers, a.width, a.height, seed, a.freq, a.cells,
                                 a.initial_food, a.prob_change_dir, a.prob_resurrection,
                                 a.prob_new_food));
    const picture g(graphics_offscreen_init(a.width, a.height));
    frame_stats ran{};
    const frame_hooks hooks{&ran, nullptr, stats_take, nullptr};
    run r;
    run_start(&r, w.get(), g.get(), 30);
    run_frames(&r, &hooks);
    run_join(&r);
    // Events the overlay would have shown as 0.
    ASSERT_GT(ran.eaten + ran.resurrected, 0);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(saved_world_encode(w.get(), 30, &bytes));
    saved_world s;
    std::string why;
    ASSERT_TRUE(saved_world_parse(bytes.data(), bytes.size(), &s, &why)) << why;

    explore_options o;
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    explore_world_build(e.get(), &s);
    const frame_stats* shown = figures_last(&e->seen);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->frame, 30);
    EXPECT_EQ(shown->alive, ran.alive);
    EXPECT_EQ(shown->mass_total, ran.mass_total);
    EXPECT_EQ(shown->mass_max, ran.mass_max);
    EXPECT_EQ(shown->food, ran.food);
    EXPECT_FALSE(explore_events_known(e.get(), shown));
    frame_stats next = *shown;
    next.frame = 31;
    EXPECT_TRUE(explore_events_known(e.get(), &next));
    explore_world_free(e.get());

    // Built from its arguments, frame 0's events are known: none has happened.
    explore_world_build(e.get(), nullptr);
    EXPECT_TRUE(explore_events_known(e.get(), figures_last(&e->seen)));
    explore_world_free(e.get());
}

namespace {

// The picture a PNG file holds, as 0x00RRGGBB words, read with libpng; empty if it is none.
std::vector<uint32_t> png_read(const std::string& path, int32_t* width, int32_t* height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return {};
    // Read as it was written: a file with transparency would fail the comparison below.
    const bool opaque_rgb = image.format == PNG_FORMAT_RGB;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!opaque_rgb || !png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    *width = static_cast<int32_t>(image.width);
    *height = static_cast<int32_t>(image.height);
    std::vector<uint32_t> pixels(rgb.size() / 3);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
    return pixels;
}

}  // namespace

// A drawn board, at an odd width, written and read back: the same pixels, in RGB without
// transparency. A target that cannot take it fails with the reason, and leaves nothing.
TEST(picture_png, holds_the_picture_exactly) {
    uint32_t seed = 5;
    const world_ptr w(world_init(2, 203, 97, seed, 30, 30, 0.1, 0.01, 0.05, 0.5));
    const picture g(graphics_offscreen_init(203, 97));
    board_draw(g.get(), w->board);
    std::string dir = testing::TempDir() + "blobule-png-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/picture.png";
    std::string why;
    output_file* f = output_file_find(path.c_str(), &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_TRUE(output_file_open(f, false, &why)) << why;
    ASSERT_TRUE(picture_png_write(f, g.get()));
    size_t failed = 0;
    ASSERT_TRUE(output_files_commit(&f, 1, &failed));
    int32_t width = 0, height = 0;
    const std::vector<uint32_t> read = png_read(path, &width, &height);
    EXPECT_EQ(width, 203);
    EXPECT_EQ(height, 97);
    EXPECT_TRUE(read == std::vector<uint32_t>(g->pixels, g->pixels + 203 * 97));

    f = output_file_find("/dev/full", &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_TRUE(output_file_open(f, false, &why)) << why;
    EXPECT_FALSE(picture_png_write(f, g.get()));
    EXPECT_EQ(f->error, ENOSPC);
    output_file_abandon(f);
    runs::tree_remove(dir);
}

TEST(explore_options, parse) {
    struct test_case {
        std::vector<const char*> argv;
        int status;
        bool paused;
        std::string save_dir;
        std::string resume;
        size_t positional_nb;
    };
    const test_case cases[] = {
        {{"x", "1", "2"}, 0, false, ".", "", 2},
        {{"x", "--paused", "1", "--save-dir", "/tmp", "2"}, 0, true, "/tmp", "", 2},
        {{"x", "--resume", "a.world", "--paused"}, 0, true, ".", "a.world", 0},
        {{"x", "--paused", "--paused"}, 2, false, "", "", 0},
        {{"x", "--save-dir"}, 2, false, "", "", 0},
        {{"x", "--resume"}, 2, false, "", "", 0},
        {{"x", "--save-dir", "/tmp", "--save-dir", "/tmp"}, 2, false, "", "", 0},
        {{"x", "--resume", "a", "--resume", "a"}, 2, false, "", "", 0},
        {{"x", "--save-dir", "/nonexistent/folder"}, 2, false, "", "", 0},
        {{"x", "--save-dir", "/etc/hostname"}, 2, false, "", "", 0},
        {{"x", "--frames", "3"}, 2, false, "", "", 0},
        {{"x", "--threads"}, 2, false, "", "", 0},
        {{"x", "--threads", "2", "--threads", "2"}, 2, false, "", "", 0},
        {{"x", "--seed", "3", "--paused"}, 0, true, ".", "", 0},
        {{"x", "--seed", "3", "1"}, 2, false, "", "", 0},
    };
    for (const test_case& c : cases) {
        explore_options o;
        int status = -1;
        testing::internal::CaptureStderr();
        const bool go =
            explore_options_parse(&o, static_cast<int>(c.argv.size()), c.argv.data(), &status);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string name;
        for (const char* arg : c.argv)
            name += std::string(arg) + " ";
        EXPECT_EQ(status, c.status) << name;
        EXPECT_EQ(go, c.status == 0) << name;
        if (c.status != 0) {
            EXPECT_EQ(err.rfind("blobule-explore: ", 0), 0u) << name << err;
            continue;
        }
        EXPECT_EQ(err, "") << name;
        EXPECT_EQ(o.paused, c.paused) << name;
        EXPECT_EQ(o.save_dir, c.save_dir) << name;
        EXPECT_EQ(o.start.resume_path == nullptr ? "" : o.start.resume_path, c.resume) << name;
        EXPECT_EQ(o.start.positional.size(), c.positional_nb) << name;
    }
    // The help, on stdout, ends the program with status 0, its own options told.
    explore_options o;
    const char* const help[] = {"x", "--paused", "--help"};
    int status = -1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(explore_options_parse(&o, 3, help, &status));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    for (const char* line :
         {"usage: blobule-explore [options] <width>", "\n  --paused ", "\n  --save-dir DIR ",
          "\n  --resume FILE ", "\n  prob_new_food ", "\nExample:\n  blobule-explore "})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
}

// --threads, once the workers are known: from 2, since the explorer's own thread runs no share,
// to the threads the world keeps; anything else is refused, naming what was given.
TEST(explore_options, threads) {
    args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 3, 5};
    const int32_t most = run_threads_most(a.workers);
    const std::string too_many = std::to_string(most + 1);
    struct test_case {
        const char* text;
        int32_t threads;  // 0: refused
    };
    const test_case cases[] = {{nullptr, 0}, {"2", 2},   {"1", 0},
                               {"0", 0},     {"-2", 0},  {"", 0},
                               {"2x", 0},    {"1e3", 0}, {too_many.c_str(), 0}};
    for (const test_case& c : cases) {
        explore_options o;
        o.threads_text = c.text;
        const bool refused = c.text != nullptr && c.threads == 0;
        EXPECT_EQ(explore_threads_read(&o, &a), refused ? 2 : 0) << (c.text ? c.text : "none");
        EXPECT_EQ(o.threads, c.threads) << (c.text ? c.text : "none");
    }
    a.workers = 1;
    explore_options o;
    o.threads_text = "2";
    EXPECT_EQ(explore_threads_read(&o, &a), 0) << "a world of one worker keeps two threads";
}

namespace {

void plan_threads_log(void* context, display_side* d, int64_t) {
    static_cast<std::vector<int32_t>*>(context)->push_back(thread_plan_threads_nb(&d->world->plan));
}

}  // namespace

// The team that --threads fixes runs every frame of the explorer's runs, and R's world as well.
TEST(explore, threads_fix_every_frame_of_every_world) {
    const args a{96, 64, 7, 0.1, 0.01, 0.05, 0.5, 30, 5, 40};
    if (run_threads_most(a.workers) < 3)
        GTEST_SKIP() << "a world of 5 workers keeps fewer than 3 threads on this machine";
    explore_options o;
    o.threads_text = "3";
    ASSERT_EQ(explore_threads_read(&o, &a), 0);
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    const picture g(graphics_offscreen_init(a.width, a.height));
    for (const char* world : {"as built", "rebuilt"}) {
        explore_world_build(e.get(), nullptr);
        std::vector<int32_t> threads;
        const frame_hooks hooks{&threads, plan_threads_log, nullptr, nullptr};
        run r;
        run_start(&r, e->world, g.get(), 30);
        run_frames(&r, &hooks);
        run_join(&r);
        EXPECT_EQ(threads, std::vector<int32_t>(30, 3)) << world;
        explore_world_free(e.get());
    }
}

// The rate doubles and halves between 1 and 1000 frames a second; a step counts only while
// paused; F follows only a cell that is inspected.
TEST(explore, actions) {
    const args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 1, 5};
    explore_options o;
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    const double faster[] = {60, 120, 240, 480, 960, 1000, 1000};
    for (double rate : faster) {
        explore_act(e.get(), explore_action::faster);
        EXPECT_EQ(e->rate, rate);
    }
    const double slower[] = {500, 250, 125, 62.5, 31.25, 15.625, 7.8125, 3.90625, 1.953125, 1, 1};
    for (double rate : slower) {
        explore_act(e.get(), explore_action::slower);
        EXPECT_EQ(e->rate, rate);
    }
    EXPECT_DOUBLE_EQ(explore_period_us(e.get()), 1000000.0);

    EXPECT_FALSE(e->paused);
    explore_act(e.get(), explore_action::step);
    EXPECT_EQ(e->steps_pending, 0);
    explore_act(e.get(), explore_action::pause);
    explore_act(e.get(), explore_action::step);
    explore_act(e.get(), explore_action::step);
    EXPECT_EQ(e->steps_pending, 2);

    explore_act(e.get(), explore_action::follow);
    EXPECT_FALSE(e->following);
    e->selected = 3;
    explore_act(e.get(), explore_action::follow);
    EXPECT_TRUE(e->following);
    explore_act(e.get(), explore_action::follow);
    EXPECT_FALSE(e->following);
}

// A save's name carries the board, the workers, a hash of the ten arguments, the seed and the
// frame: worlds that differ in any argument get names of their own, and the last frame the
// counter holds is named as it is.
TEST(explore, files_are_named_after_the_world_and_the_frame) {
    const args a{64, 48, 4294967295u, 0.1, 0.01, 0.05, 0.5, 30, 1, 5};
    explore_options o;
    o.save_dir = "out/saves";
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    e->frame = 1200;
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", explore_args_hash(&a));
    const std::string stem = std::string("out/saves/blobule-64x48-w1-") + hash + "-seed-4294967295";
    EXPECT_EQ(explore_file_path(e.get(), "png"), stem + "-frame-1200.png");
    EXPECT_EQ(explore_file_path(e.get(), "world", 3), stem + "-frame-1200-3.world");
    e->frame = INT64_MAX;
    EXPECT_EQ(explore_file_path(e.get(), "world"), stem + "-frame-9223372036854775807.world");

    std::vector<args> others(10, a);
    others[0].width = 65;
    others[1].height = 49;
    others[2].seed = 0;
    others[3].initial_food = 0.1000001;
    others[4].prob_change_dir = 0.02;
    others[5].prob_resurrection = 0.06;
    others[6].prob_new_food = 0.25;
    others[7].freq = 31;
    others[8].workers = 2;
    others[9].cells = 6;
    for (size_t i = 0; i < others.size(); i++)
        EXPECT_NE(explore_args_hash(&others[i]), explore_args_hash(&a)) << "argument " << i;
    EXPECT_EQ(explore_args_hash(&others[4]), explore_args_hash(&others[4]));
}

// No frame past the last the counter holds: a step or a run there pauses, with a notice; a
// frame before it runs.
TEST(explore, no_frame_past_the_last_the_counter_holds) {
    const args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 1, 5};
    explore_options o;
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    e->frame = INT64_MAX - 1;
    EXPECT_TRUE(explore_frame_may_run(e.get()));
    EXPECT_FALSE(e->paused);
    EXPECT_TRUE(e->notice.empty());
    e->frame = INT64_MAX;
    EXPECT_FALSE(explore_frame_may_run(e.get()));
    EXPECT_TRUE(e->paused);
    EXPECT_NE(e->notice.find("frame 9223372036854775807 is the last"), std::string::npos)
        << e->notice;
    explore_act(e.get(), explore_action::step);
    EXPECT_EQ(e->steps_pending, 1);
    EXPECT_FALSE(explore_frame_may_run(e.get()));
    EXPECT_EQ(e->steps_pending, 0);
    EXPECT_EQ(e->frame, INT64_MAX);
}

// S never replaces a file: not one that was there, not a link that leads nowhere, not its own
// earlier save of the same frame, and not one made between its look and its commit; each takes
// the next free name, and the notice names it.
TEST(explore, saves_never_replace_a_file) {
    runs::scratch dir;
    uint32_t seed = 7;
    const args a{64, 48, seed, 0.1, 0.01, 0.05, 0.5, 30, 2, 9};
    explore_options o;
    o.save_dir = dir.dir.c_str();
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    explore_world_build(e.get(), nullptr);
    e->frame = 4;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(saved_world_encode(e->world, 4, &bytes));
    const std::string saved(bytes.begin(), bytes.end());
    const std::string first = explore_file_path(e.get(), "world");
    std::ofstream(first) << "someone else's\n";
    const std::string nowhere = dir.path("nowhere");
    ASSERT_EQ(symlink(nowhere.c_str(), explore_file_path(e.get(), "world", 2).c_str()), 0);
    for (int32_t copy : {3, 4}) {
        ASSERT_TRUE(explore_world_save(e.get()));
        EXPECT_EQ(e->notice, "wrote " + explore_file_path(e.get(), "world", copy));
        EXPECT_EQ(runs::file_text(explore_file_path(e.get(), "world", copy)), saved);
    }
    EXPECT_EQ(runs::file_text(first), "someone else's\n");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);

    // Made between the look and the commit: the commit keeps it and fails with EEXIST, and the
    // caller takes the next name.
    const std::string late = dir.path("late");
    std::string why;
    output_file* f = output_file_find(late.c_str(), &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_TRUE(output_file_open(f, false, &why)) << why;
    ASSERT_TRUE(output_file_write(f, "mine", 4));
    std::ofstream(late) << "theirs";
    f->exclusive = true;
    size_t failed = 0;
    EXPECT_FALSE(output_files_commit(&f, 1, &failed, &why));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(runs::file_text(late), "theirs");
    // The four names taken, and late: no temporary left.
    EXPECT_EQ(runs::directory_entries(dir.dir).size(), 5u);
    explore_world_free(e.get());
}

// --resume takes the arguments from the file; given as well, they must be the saved ones, or
// the first that differs is named; a file that is no saved world is refused with its reason.
TEST(explore, resume_reads_the_world_and_its_arguments) {
    uint32_t seed = 7;
    const world_ptr w(world_init(2, 64, 48, seed, 30, 9, 0.1, 0.01, 0.05, 0.5));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(saved_world_encode(w.get(), 12, &bytes));
    std::string dir = testing::TempDir() + "blobule-resume-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/a.world", bad = dir + "/bad.world";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::ofstream(bad) << "no world\n";
    struct test_case {
        std::vector<const char*> positional;
        std::string file;
        int status;
    };
    const std::vector<const char*> same = {"64",   "48",  "7",  "0.1", "0.01",
                                           "0.05", "0.5", "30", "2",   "9"};
    std::vector<const char*> other = same;
    other[9] = "10";
    const test_case cases[] = {
        {{}, path, 0}, {same, path, 0}, {other, path, 2}, {{"64"}, path, 1}, {{}, bad, 2},
    };
    for (const test_case& c : cases) {
        explore_options o;
        o.start.resume_path = c.file.c_str();
        o.start.positional = c.positional;
        saved_world s;
        args a{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(startup_world_read(&o.start, &explore_text, &a, &s), c.status)
            << c.file << ", " << c.positional.size();
        testing::internal::GetCapturedStderr();
        if (c.status != 0)
            continue;
        EXPECT_EQ(s.frames, 12);
        EXPECT_EQ(a.cells, 9);
        EXPECT_EQ(a.seed, 7u);
        auto e = std::make_unique<explore>();
        explore_init(e.get(), &a, &o);
        explore_world_build(e.get(), &s);
        EXPECT_EQ(e->frame, 12);
        const std::string name = explore_file_path(e.get(), "world");
        EXPECT_EQ(name.rfind("./blobule-64x48-w2-", 0), 0u) << name;
        EXPECT_TRUE(name.ends_with("-seed-7-frame-12.world")) << name;
        explore_world_free(e.get());
    }
    runs::tree_remove(dir);
}

// C cycles the window's colours: their own, by worker, by mass. Tinted, every pixel that the
// picture shows a cell at is its worker's colour, or its mass's on the ramp; the cells' own
// colours, which eating compares, and the frames' picture are untouched.
TEST(explore, colours_by_worker_and_by_mass) {
    const args a{200, 120, 11, 0.05, 0.01, 0.05, 0.5, 30, 5, 40};
    explore_options o;
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    explore_world_build(e.get(), nullptr);
    const board* b = e->world->board;
    const std::vector<cell> before(b->cells, b->cells + b->cells_nb);
    const picture own(graphics_offscreen_init(b->width, b->height));
    board_draw(own.get(), b);
    int32_t most = 1;
    for (const cell& c : before)
        if (c.alive)
            most = std::max(most, c.mass);
    for (cell_colours mode : {cell_colours::worker, cell_colours::mass}) {
        explore_act(e.get(), explore_action::colours);
        ASSERT_EQ(e->colours, mode);
        int64_t cells_seen = 0;
        for (int32_t y = 0; y < b->height; y++)
            for (int32_t x = 0; x < b->width; x++) {
                const int32_t id = cell_at(b, x, y);
                const uint32_t shown = e->tinted->pixels[x + y * b->width];
                if (id < 0) {
                    EXPECT_EQ(shown, own->pixels[x + y * b->width]) << x << ", " << y;
                    continue;
                }
                cells_seen++;
                const uint32_t expected =
                    mode == cell_colours::worker
                        ? worker_colour(id % a.workers)
                        : mass_colour(static_cast<double>(b->cells[id].mass) / most);
                ASSERT_EQ(shown, expected) << x << ", " << y << ": cell " << id;
            }
        EXPECT_GT(cells_seen, 0);
        for (int32_t id = 0; id < b->cells_nb; id++)
            EXPECT_EQ(b->cells[id].color, before[static_cast<size_t>(id)].color) << id;
    }
    explore_act(e.get(), explore_action::colours);
    EXPECT_EQ(e->colours, cell_colours::own);
    // The workers' colours differ from each other, and the ramp runs from dark to light.
    for (int32_t i = 0; i < 16; i++)
        for (int32_t j = 0; j < i; j++)
            EXPECT_NE(worker_colour(i), worker_colour(j)) << i << ", " << j;
    EXPECT_EQ(mass_colour(0), 0x440154u);
    EXPECT_EQ(mass_colour(1), 0xfde725u);
    EXPECT_EQ(mass_colour(2), 0xfde725u);
    explore_world_free(e.get());
}

namespace {

void timed_begun(void* context, display_side* d, int64_t) {
    timing_begin(static_cast<timings*>(context), &d->world->threads[0].clock);
}

bool timed_still(void* context, display_side* d, int64_t frame) {
    timing_end(static_cast<timings*>(context), &d->world->threads[0].clock, frame + 1,
               thread_plan_threads_nb(&d->world->plan));
    return false;
}

}  // namespace

// The threads panel's rows, one a frame of a run: its number, the threads it had, and its
// phases' times, from the display side's clock, which add up to no more than the frame took.
TEST(explore, timings_of_the_frames_run) {
    uint32_t seed = 5;
    const world_ptr w(world_init(4, 160, 90, seed, 30, 60, 0.1, 0.01, 0.05, 0.5));
    const picture g(graphics_offscreen_init(160, 90));
    auto t = std::make_unique<timings>();
    t->rows_nb = 0;
    const frame_hooks hooks{t.get(), timed_begun, timed_still, nullptr};
    const int64_t frames_nb = timings_kept + 20;
    run r;
    const int64_t started_ns = monotonic_ns();
    run_start(&r, w.get(), g.get(), frames_nb);
    run_frames(&r, &hooks);
    run_join(&r);
    const double took_ms = static_cast<double>(monotonic_ns() - started_ns) / 1e6;
    ASSERT_EQ(timings_rows_nb(t.get()), timings_kept);
    double total_ms = 0;
    for (int64_t i = 0; i < timings_kept; i++) {
        const frame_timing* row = timings_row(t.get(), i);
        EXPECT_EQ(row->frame, 21 + i);
        EXPECT_GE(row->threads, 1);
        EXPECT_LE(row->threads, w->threads_nb);
        for (float ms : row->ms) {
            EXPECT_GE(ms, 0.0f) << "frame " << row->frame;
            total_ms += ms;
        }
    }
    EXPECT_GT(total_ms, 0.0);
    EXPECT_LE(total_ms, took_ms);
}

// What the explorer's overlay, graph, threads panel and parameters panel cost to draw, without a
// display: drawn by
// SDL's software renderer into a 4K window of memory, over a world of 20,000 cells whose last
// figures_kept frames of figures and phase times are made up as a run gives them (a walk from
// the world as built), a cell inspected. "running" adds a frame's figures before each drawing,
// as a window that shows every frame does, so the lines whose figures changed are rendered
// again; "still" draws the same figures again, as a paused window does when asked. Each with
// the lines of text kept between drawings (kept:1), and rendered anew at every drawing
// (kept:0), as the window drew them before it kept them. With a display, the same on a real
// window (BM_window_running); without one those say so and the others run.
//
//   blobule_panels_bench [--benchmark_filter=...]
//   xvfb-run -a -s "-screen 0 1920x1080x24" blobule_panels_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "explore.h"
#include "frame_clock.h"
#include "monotonic.h"
#include "text_cache.h"

using namespace blobule;

namespace {

const char* const world_4k[] = {"3840", "2160", "11", "0.01", "0.01",
                                "1",    "0.5",  "30", "8",    "20000"};

struct panels_world {
    explore* e = nullptr;
    explore_window* ew = nullptr;
    frame_clock clock{};
    uint32_t walk = 1;
};

// The next frame's figures and phase times: each figure a step up or down from the last.
void frame_add(panels_world* p) {
    explore* e = p->e;
    frame_stats s = *figures_last(&e->seen);
    const auto step = [p](int64_t v, int64_t size) {
        p->walk = p->walk * 1664525u + 1013904223u;
        return std::max<int64_t>(0,
                                 v + static_cast<int64_t>(p->walk >> 16) % (2 * size + 1) - size);
    };
    s.frame++;
    s.alive = step(s.alive, 20);
    s.mass_total = step(s.mass_total, 400);
    s.mass_max = step(s.mass_max, 3);
    s.food = step(s.food, 900);
    s.eaten = step(s.eaten, 15);
    s.resurrected = step(s.resurrected, 10);
    figures_add(&e->seen, &s, monotonic_ns());
    timing_begin(&e->timed, &p->clock);
    for (int32_t k = 0; k < frame_steps_nb; k++)
        p->clock.spent_ns[k] += step(400'000, 300'000);
    // The team changes now and then, as the cores it lacks do.
    const frame_timing* last = timings_rows_nb(&e->timed) > 0
                                   ? timings_row(&e->timed, timings_rows_nb(&e->timed) - 1)
                                   : nullptr;
    const int32_t threads = last == nullptr || (p->walk >> 24) % 50 == 0
                                ? 2 + static_cast<int32_t>(p->walk >> 28) % 7
                                : last->threads;
    timing_end(&e->timed, &p->clock, s.frame, threads);
    e->frame = s.frame;
}

// The world and its window: offscreen, or a real one on the display (which SDL draws with its
// own renderer, OpenGL under X).
panels_world* world_make(bool on_display) {
    {
        auto* w = new panels_world;
        args a;
        if (args_read(&a, args_nb, world_4k) != 0)
            return w;
        explore_options o;
        w->e = new explore;
        explore_init(w->e, &a, &o);
        explore_world_build(w->e, nullptr);
        w->ew = on_display ? explore_window_open(w->e)
                           : explore_window_offscreen(w->e, a.width, a.height);
        if (w->ew == nullptr)
            return w;
        const board* b = w->e->world->board;
        for (int32_t id = b->cells_nb - 1; id >= 0 && w->e->selected < 0; id--)
            if (b->cells[id].alive)
                explore_select(w->e, b->cells[id].x, b->cells[id].y);
        for (int32_t i = 0; i < figures_kept; i++)
            frame_add(w);
        w->e->paused = false;
        w->e->overlay_shown = w->e->graph_shown = w->e->threads_shown = true;
        // Values changed now and then: the panel's earlier values, and the graph's lines.
        w->e->params_shown = true;
        for (int64_t frame = w->e->frame - figures_kept + 50; frame <= w->e->frame; frame += 100) {
            explore_param_change(w->e, param_step::coarse_up);
            explore_params_record(&w->e->params_changes, &w->e->params_start, frame, &w->e->params);
        }
        explore_window_show(w->ew, w->e, true);
        return w;
    }
}

panels_world* world_get() {
    static panels_world* p = world_make(false);
    return p;
}

panels_world* window_get() {
    static panels_world* p = std::getenv("DISPLAY") != nullptr ? world_make(true) : nullptr;
    return p;
}

void panels(benchmark::State& state, bool running) {
    panels_world* p = world_get();
    if (p->ew == nullptr) {
        state.SkipWithError("no offscreen window: the font or SDL's software renderer");
        return;
    }
    text_cache* texts = explore_window_texts(p->ew);
    texts->kept = state.range(0) != 0;
    const int64_t rendered = texts->rendered_nb;
    for (auto _ : state) {
        if (running)
            frame_add(p);
        explore_window_panels_draw(p->ew, p->e);
    }
    state.counters["lines_rendered"] = benchmark::Counter(
        static_cast<double>(texts->rendered_nb - rendered), benchmark::Counter::kAvgIterations);
    texts->kept = true;
}

// The whole window drawn, the picture unchanged, a frame's figures added before each drawing, with
// the panels: 0 none, 1 the overlay, the graph, the threads panel and the parameters panel, 2 the
// graph alone, 3 the threads panel alone, 4 the overlay alone, 5 the parameters panel alone. A real
// window's renderer runs its commands as the drawing is presented, on threads of its own under
// Mesa's software OpenGL, so what the panels cost is the difference from panels:0, in the CPU time
// of the explorer's thread (the column CPU) and in the time the drawing takes.
void BM_window_running(benchmark::State& state) {
    panels_world* p = window_get();
    if (p == nullptr || p->ew == nullptr) {
        state.SkipWithError("no window: no display");
        return;
    }
    explore* e = p->e;
    const int64_t which = state.range(0);
    e->overlay_shown = which == 1 || which == 4;
    e->graph_shown = which == 1 || which == 2;
    e->threads_shown = which == 1 || which == 3;
    e->params_shown = which == 1 || which == 5;
    text_cache* texts = explore_window_texts(p->ew);
    texts->kept = state.range(1) != 0;
    for (auto _ : state) {
        frame_add(p);
        explore_window_show(p->ew, e, false);
    }
    texts->kept = true;
}

void BM_panels_running(benchmark::State& state) {
    panels(state, true);
}
void BM_panels_still(benchmark::State& state) {
    panels(state, false);
}

}  // namespace

BENCHMARK(BM_panels_running)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_panels_still)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_window_running)
    ->ArgNames({"panels", "kept"})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Args({5, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// The costs of one frame, piece by piece, on the benchmark board of the README (1920 x 1080,
// 2000 cells). The reference_* cases are the plain loops of tests/reference.h, which visit every
// point of a disc's bounding square, to keep the faster versions honest.
#include <benchmark/benchmark.h>

#include "display.h"
#include "fixtures.h"
#include "graphics.h"
#include "queue.h"
#include "reference.h"
#include "simulation.h"

using namespace blobule;

namespace {

constexpr int32_t bench_width = 1920;
constexpr int32_t bench_height = 1080;
constexpr int32_t bench_cells = 2000;

fixtures::world bench_world() {
    uint32_t seed = 7;
    return fixtures::world(
        workers_init(1, bench_width, bench_height, &seed, 30, bench_cells, 0.01, 0.01, 0.05, 0.5));
}

// A world run for a while, so that masses, radii and food are as a run has them.
fixtures::world bench_world_grown(int frames) {
    fixtures::world w = bench_world();
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    for (int i = 0; i < frames; i++) {
        worker_phase1(&w[0]);
        worker_phase2(&w[0]);
        display_frame(g, &w[0]);
    }
    graphics_offscreen_free(g);
    return w;
}

template <void (*eat)(cell*, worker*)>
void BM_cell_eat_food(benchmark::State& state) {
    fixtures::world w = bench_world();
    w[0].prob_new_food = 0.0;
    const cell start = fixtures::cell_at(960, 540, state.range(0), 1, 1080);
    cell* c = fixtures::world_put(w, 0, start);
    for (auto _ : state) {
        eat(c, &w[0]);
        *c = start;  // the scan, not the growth that the first pass brings
    }
    state.SetLabel("radius " + std::to_string(c->radius));
}

template <void (*disc)(graphics*, int32_t, int32_t, int32_t, uint32_t)>
void BM_graphics_disc(benchmark::State& state) {
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    const auto r = cell_radius(state.range(0));
    for (auto _ : state)
        disc(g, 960, 540, r, 0x123456);
    benchmark::DoNotOptimize(g->pixels[540 * bench_width + 960]);
    state.SetLabel("radius " + std::to_string(r));
    graphics_offscreen_free(g);
}

void BM_worker_phase2(benchmark::State& state) {
    fixtures::world w = bench_world_grown(state.range(0));
    for (auto _ : state) {
        worker_phase2(&w[0]);
        uint64_t event;
        while (dequeue(w[0].queue, &event) == 0)
            benchmark::DoNotOptimize(event);
    }
}

void BM_board_draw(benchmark::State& state) {
    fixtures::world w = bench_world_grown(state.range(0));
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    for (auto _ : state)
        board_draw(g, w[0].board);
    graphics_offscreen_free(g);
}

// One whole frame on one thread: both worker phases and the display's work.
void BM_frame(benchmark::State& state) {
    fixtures::world w = bench_world();
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    for (auto _ : state) {
        worker_phase1(&w[0]);
        worker_phase2(&w[0]);
        display_frame(g, &w[0]);
    }
    graphics_offscreen_free(g);
}

}  // namespace

BENCHMARK(BM_cell_eat_food<cell_eat_food>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_cell_eat_food<reference_cell_eat_food>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_graphics_disc<graphics_disc>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_graphics_disc<reference_graphics_disc>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_worker_phase2)->Arg(0)->Arg(100);
BENCHMARK(BM_board_draw)->Arg(0)->Arg(100);
BENCHMARK(BM_frame)->Iterations(100);

BENCHMARK_MAIN();

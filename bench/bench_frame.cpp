// The costs of one frame, piece by piece, on the benchmark board of the README (1920 x 1080,
// 2000 cells). The reference_* cases are the plain loops of tests/reference.h, which visit every
// point of a disc's bounding square, to keep the faster versions honest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "display.h"
#include "fixtures.h"
#include "frame.h"
#include "graphics.h"
#include "queue.h"
#include "reference.h"
#include "simulation.h"

using namespace blobule;

namespace {

constexpr int32_t bench_width = 1920;
constexpr int32_t bench_height = 1080;
constexpr int32_t bench_cells = 2000;

fixtures::world_ptr bench_world() {
    uint32_t seed = 7;
    return fixtures::world_init(1, bench_width, bench_height, seed, 30, bench_cells, 0.01, 0.01,
                                0.05, 0.5);
}

// A world run for a while, so that masses, radii and food are as a run has them.
// frames_nb frames of w on this thread.
void frames_alone(const fixtures::world_ptr& w, int frames_nb) {
    graphics* g = graphics_offscreen_init(w->board->width, w->board->height);
    display_side d;
    display_side_alone(&d, w.get(), g);
    for (int i = 0; i < frames_nb; i++)
        frame_alone(&d);
    graphics_offscreen_free(g);
}

fixtures::world_ptr bench_world_grown(int frames) {
    fixtures::world_ptr w = bench_world();
    frames_alone(w, frames);
    return w;
}

template <void (*eat)(cell*, worker*)>
void BM_cell_eat_food(benchmark::State& state) {
    fixtures::world_ptr w = bench_world();
    w->workers[0].prob_new_food = 0.0;
    const cell start = fixtures::cell_at(960, 540, state.range(0), 1, 1080);
    cell* c = fixtures::world_put(w, 0, start);
    for (auto _ : state) {
        eat(c, &w->workers[0]);
        *c = start;  // the scan, not the growth that the first pass brings
    }
    state.SetLabel("radius " + std::to_string(c->radius));
}

// Every feeding of one frame on the largest benchmark board (3840 x 2160, 20000 cells, after 10
// frames), from the same grid, cells and generator state each time.
template <void (*eat)(cell*, worker*)>
void BM_feeding_4k(benchmark::State& state) {
    uint32_t seed = 11;
    fixtures::world_ptr w(fixtures::world_init(1, 3840, 2160, seed, 30, 20000, 0.01, 0.01, 1, 0.5));
    frames_alone(w, 10);
    board* b = w->board;
    std::vector<uint8_t> foods;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            foods.push_back(food_load(b, x, y));
    const std::vector<cell> cells(b->cells, b->cells + b->cells_nb);
    const int64_t summary_nb = int64_t{b->width} * b->summary.words_per_column;
    std::vector<uint64_t> summary;
    for (int64_t i = 0; i < summary_nb; i++)
        summary.push_back(b->summary.words[i].load());
    const uint32_t worker_seed = *w->workers[0].seed;
    for (auto _ : state) {
        state.PauseTiming();
        for (int32_t x = 0, i = 0; x < b->width; x++)
            for (int32_t y = 0; y < b->height; y++, i++)
                food_store(b, x, y, foods[i]);
        for (int64_t i = 0; i < summary_nb; i++)
            b->summary.words[i].store(summary[i]);
        std::copy(cells.begin(), cells.end(), b->cells);
        *w->workers[0].seed = worker_seed;
        // Nearly every cell was eaten; they come back at random places, as phase 1 brings them.
        for (int32_t id = 0; id < b->cells_nb; id++)
            if (!b->cells[id].alive)
                cell_spawn(&b->cells[id], id, b->width, b->height, w->workers[0].seed);
        state.ResumeTiming();
        for (int32_t id = 0; id < b->cells_nb; id++) {
            cell* c = &b->cells[id];
            if (c->mass < c->mass_cap)
                eat(c, &w->workers[0]);
        }
    }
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

// Phase 2 as a frame on one thread runs it, its events linked into the queue, over the cells
// as the last frame left them.
void BM_phase2(benchmark::State& state) {
    fixtures::world_ptr w = bench_world_grown(state.range(0));
    worker_index_cells(&w->workers[0]);
    for (auto _ : state) {
        fixtures::phase2_alone(w);
        benchmark::DoNotOptimize(w->queue->tail);
        queue_rest(w->queue);
    }
}

// Phase 2 of every worker on the 4K board (3840 x 2160, 20000 cells) once its giants have
// grown: about a hundred capped cells, each reaching some 300 buckets and eating most of the
// cells there. All on this thread, from the same index each time. Args: the workers, and 1 for
// the giants' searches alone (every cell is still filed, but only the capped ones eat).
void BM_phase2_4k(benchmark::State& state) {
    const auto workers_nb = static_cast<int32_t>(state.range(0));
    const bool giants_only = state.range(1) == 1;
    uint32_t seed = 11;
    fixtures::world_ptr w(
        fixtures::world_init(workers_nb, 3840, 2160, seed, 30, 20000, 0.01, 0.01, 1, 0.5));
    frames_alone(w, 30);
    for (int32_t i = 0; i < workers_nb; i++)
        worker_phase1(&w->workers[i]);
    // The index holds its own copy of each live cell: a cell marked dead now is still a victim.
    board* b = w->board;
    int64_t giants_nb = 0;
    for (int32_t id = 0; id < b->cells_nb; id++) {
        cell* c = &b->cells[id];
        giants_nb += c->alive && c->mass == c->mass_cap;
        if (giants_only && c->mass < c->mass_cap)
            c->alive = 0;
    }
    int64_t events_nb = 0;
    for (auto _ : state) {
        fixtures::phase2_alone(w);
        for (const queue_node* node = queue_first(w->queue); node != nullptr; node = node->next)
            events_nb++;
        queue_rest(w->queue);
    }
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(events_nb), benchmark::Counter::kAvgIterations);
    state.counters["giants"] = static_cast<double>(giants_nb);
}

void BM_board_draw(benchmark::State& state) {
    fixtures::world_ptr w = bench_world_grown(state.range(0));
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    for (auto _ : state)
        board_draw(g, w->board);
    graphics_offscreen_free(g);
}

// One whole frame on one thread: both worker phases and the display's work.
void BM_frame(benchmark::State& state) {
    fixtures::world_ptr w = bench_world();
    graphics* g = graphics_offscreen_init(bench_width, bench_height);
    display_side d;
    display_side_alone(&d, w.get(), g);
    for (auto _ : state)
        frame_alone(&d);
    graphics_offscreen_free(g);
}

}  // namespace

BENCHMARK(BM_cell_eat_food<cell_eat_food>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_cell_eat_food<reference_cell_eat_food>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_feeding_4k<cell_eat_food>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_feeding_4k<reference_cell_eat_food>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_graphics_disc<graphics_disc>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_graphics_disc<reference_graphics_disc>)->Arg(5)->Arg(100)->Arg(1000);
BENCHMARK(BM_phase2)->Arg(0)->Arg(100);
BENCHMARK(BM_phase2_4k)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_board_draw)->Arg(0)->Arg(100);
BENCHMARK(BM_frame)->Iterations(100);

BENCHMARK_MAIN();

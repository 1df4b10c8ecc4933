// What keyframes cost the explorer on the largest benchmark world (3840 x 2160, 20000 cells,
// 8 workers, grown 30 frames, its display thread running no share as the explorer's does): one
// keyframe taken and stored, and the explorer's frames run keeping keyframes as it does against
// the same frames without, in pairs, 10 frames a run, one of each pair right after the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "explore.h"
#include "fixtures.h"
#include "frame.h"
#include "graphics.h"
#include "keyframes.h"
#include "rewind.h"
#include "run.h"

using namespace blobule;

namespace {

const args world_4k = {3840, 2160, 11, 0.01, 0.01, 1, 0.5, 30, 8, 20000};
constexpr int64_t frames_per_run = 10;

struct explored {
    std::unique_ptr<explore> e;
    fixtures::picture g;
};

explored* world_grown() {
    static explored* x = [] {
        auto* made = new explored{
            std::make_unique<explore>(),
            fixtures::picture(graphics_offscreen_init(world_4k.width, world_4k.height))};
        explore_options o;
        explore_init(made->e.get(), &world_4k, &o);
        explore_world_build(made->e.get(), nullptr);
        run r;
        run_start(&r, made->e->world, made->g.get(), 30);
        run_frames(&r, nullptr);
        run_join(&r);
        made->e->frame = 30;
        rewind_reset(made->e.get());
        return made;
    }();
    return x;
}

bool frame_kept(void* context, display_side* d, int64_t) {
    auto* e = static_cast<explore*>(context);
    e->frame++;
    rewind_keep(e, d->world);
    return false;
}

bool frame_kept_every(void* context, display_side* d, int64_t frame) {
    static_cast<explore*>(context)->rw.stride = 1;
    return frame_kept(context, d, frame);
}

bool frame_counted(void* context, display_side*, int64_t) {
    static_cast<explore*>(context)->frame++;
    return false;
}

// keeping: 0 none, 1 as the explorer keeps them, 2 every frame.
double frames_ms(explored* x, int keeping) {
    const frame_hooks hooks{x->e.get(), nullptr,
                            keeping == 0   ? frame_counted
                            : keeping == 1 ? frame_kept
                                           : frame_kept_every,
                            nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    run r;
    run_start(&r, x->e->world, x->g.get(), frames_per_run);
    run_frames(&r, &hooks);
    run_join(&r);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_keyframe_take_4k(benchmark::State& state) {
    explored* x = world_grown();
    keyframe_store* s = &x->e->rw.store;
    const world* w = x->e->world;
    int64_t frame = s->kept.back().frame;
    for (auto _ : state) {
        keyframe k = keyframes_room(s);
        keyframe_take(w, ++frame, &k);
        keyframes_add(s, std::move(k), frame);
    }
    keyframes_clear(s, x->e->frame);
    state.counters["MB"] = static_cast<double>(keyframe_bytes(&s->spare.back())) / (1 << 20);
}

// Over the pairs, the median ratio of the frames' time with keyframes to their time without,
// and its quartiles: the load moves each pair far more than the keyframes do. state.range(0)
// is 0 for the explorer's stride, 1 to keep a keyframe every frame whatever it costs, and 2
// for none on either side: what the pairing itself gives, against which to read the others.
void BM_explore_frames_4k_pairs(benchmark::State& state) {
    explored* x = world_grown();
    std::vector<double> ratios;
    int32_t strides_most = 1;
    for (auto _ : state) {
        const bool with_first = ratios.size() % 2 == 1;
        const int keeping = state.range(0) == 0 ? 1 : state.range(0) == 1 ? 2 : 0;
        const double first = frames_ms(x, with_first ? keeping : 0),
                     second = frames_ms(x, with_first ? 0 : keeping);
        ratios.push_back(with_first ? first / second : second / first);
        strides_most = std::max(strides_most, x->e->rw.stride);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["pairs"] = static_cast<double>(ratios.size());
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_q1"] = ratios[ratios.size() / 4];
    state.counters["ratio_q3"] = ratios[ratios.size() * 3 / 4];
    if (state.range(0) == 0)
        state.counters["stride_most"] = strides_most;
}

}  // namespace

BENCHMARK(BM_keyframe_take_4k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_explore_frames_4k_pairs)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

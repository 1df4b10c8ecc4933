// What the explorer's overlay, graph and threads panel cost a frame: its window drawn again and
// again, from the same picture, with them shown and hidden in turn, on a world that has run
// figures_kept frames and a cell inspected. Needs a display (xvfb-run will do).
//
//   blobule_overlay_cost [<rounds> [<the ten arguments of blobule>]]
//
// By default 20 rounds of 50 drawings each way, on the 4K world of the frame table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "explore.h"
#include "frame.h"
#include "main.h"
#include "monotonic.h"
#include "run.h"

using namespace blobule;

namespace {

constexpr int drawings_a_round = 50;

double seconds_now() {
    return static_cast<double>(monotonic_ns()) / 1e9;
}

// The explorer's figures for the frames of a run, as its own hooks take them.
struct kept {
    explore* e;
    frame_stats stats;
};

void timing_begun(void* context, display_side* d, int64_t) {
    timing_begin(&static_cast<kept*>(context)->e->timed, &d->world->threads[0].clock);
}

bool figures_taken(void* context, display_side* d, int64_t) {
    auto* k = static_cast<kept*>(context);
    frame_stats_collect(d, &k->stats);
    timing_end(&k->e->timed, &d->world->threads[0].clock, k->e->frame + 1,
               thread_plan_threads_nb(&d->world->plan));
    k->stats.frame = ++k->e->frame;
    return false;
}

void figures_kept_shown(void* context, display_side*, int64_t) {
    auto* k = static_cast<kept*>(context);
    figures_add(&k->e->seen, &k->stats, monotonic_ns());
}

// Milliseconds a drawing of the window, the picture unchanged.
double drawing_ms(explore_window* ew, explore* e, bool shown) {
    e->overlay_shown = shown;
    e->graph_shown = shown;
    e->threads_shown = shown;
    const double t0 = seconds_now();
    for (int i = 0; i < drawings_a_round; i++)
        explore_window_show(ew, e, false);
    return (seconds_now() - t0) * 1000.0 / drawings_a_round;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const char* const world_4k[] = {"3840", "2160", "11", "0.01", "0.01",
                                    "1",    "0.5",  "30", "8",    "20000"};
    args a;
    if (args_read(&a, argc > 2 ? argc - 2 : args_nb, argc > 2 ? argv + 2 : world_4k) != 0)
        return 1;
    explore_options o;
    auto* e = new explore;
    explore_init(e, &a, &o);
    explore_world_build(e, nullptr);
    explore_window* ew = explore_window_open(e);
    if (ew == nullptr)
        return 1;
    kept k{e, {}};
    const frame_hooks hooks{&k, timing_begun, figures_taken, figures_kept_shown};
    run r;
    run_start(&r, e->world, explore_window_graphics(ew), figures_kept);
    run_frames(&r, &hooks);
    run_join(&r);
    const board* b = e->world->board;
    for (int32_t id = b->cells_nb - 1; id >= 0 && e->selected < 0; id--)
        if (b->cells[id].alive)
            explore_select(e, b->cells[id].x, b->cells[id].y);
    explore_window_show(ew, e, true);

    std::vector<double> hidden, shown;
    for (int i = 0; i < rounds; i++) {
        hidden.push_back(drawing_ms(ew, e, false));
        shown.push_back(drawing_ms(ew, e, true));
    }
    const double with_upload_t0 = seconds_now();
    for (int i = 0; i < drawings_a_round; i++)
        explore_window_show(ew, e, true);
    const double with_upload = (seconds_now() - with_upload_t0) * 1000.0 / drawings_a_round;
    std::printf("board %dx%d, %d cells, %d rounds of %d drawings each way (medians)\n", a.width,
                a.height, a.cells, rounds, drawings_a_round);
    std::printf("window drawn, overlay and panels hidden: %.3f ms\n", median(hidden));
    std::printf("window drawn, overlay and panels shown:  %.3f ms\n", median(shown));
    std::printf("the overlay, graph and threads panel cost: %.3f ms a frame\n",
                median(shown) - median(hidden));
    std::printf("window drawn with the picture taken in anew, shown: %.3f ms\n", with_upload);
    explore_window_close(ew);
    explore_world_free(e);
    delete e;
    return 0;
}

// What a recording (V) costs the explorer's thread: a world's frames run unpaced, as fast as the
// team draws them, in rounds that alternate between recording every frame shown and not. Each
// round gives the frames a second it reached and, while recording, the time the explorer's
// thread spent handing a frame over (the copy, and any wait for room in the queue). No window.
//
//   blobule_record_cost [mp4|mkv [<rounds> [<frames a round> [<the ten arguments of blobule>]]]]
//
// By default mkv, 6 rounds of 120 frames, on a 1920 x 1080 world of 2000 cells and 4 workers.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "monotonic.h"
#include "record.h"
#include "run.h"

using namespace blobule;

namespace {

struct round_context {
    recorder* r;  // null: not recording
    std::vector<double> handed_ms;
};

void frame_shown(void* context, display_side* d, int64_t) {
    auto* c = static_cast<round_context*>(context);
    if (c->r == nullptr)
        return;
    const int64_t t0 = monotonic_ns();
    record_frame(c->r, d->g);
    c->handed_ms.push_back(static_cast<double>(monotonic_ns() - t0) / 1e6);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const video_format format = argc > 1 ? record_format_of(argv[1]) : video_format::mkv;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const int64_t frames = argc > 3 ? std::max(1, std::atoi(argv[3])) : 120;
    const char* const world_hd[] = {"1920", "1080", "7",  "0.01", "0.01",
                                    "0.05", "0.5",  "30", "4",    "2000"};
    args a;
    if (format == video_format::none ||
        args_read(&a, argc > 4 ? argc - 4 : args_nb, argc > 4 ? argv + 4 : world_hd) != 0) {
        std::fputs("usage: blobule_record_cost [mp4|mkv [rounds [frames [ten arguments]]]]\n",
                   stderr);
        return 2;
    }
    char dir[] = "/tmp/blobule-record-cost-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    output_files_guard();
    world* w = world_create(&a);
    graphics* g = graphics_offscreen_init(a.width, a.height);
    if (g == nullptr)
        return 1;
    std::printf("board %dx%d, %d cells, %d workers, %s, %d rounds of %lld frames each way\n",
                a.width, a.height, a.cells, a.workers, record_extension(format), rounds,
                static_cast<long long>(frames));
    std::vector<double> plain_rates, recorded_rates, handed;
    double handed_most = 0;
    recorder rec;
    recorder_init(&rec, format);
    for (int i = 0; i < 2 * rounds; i++) {
        const bool recording = i % 2 == 1;
        round_context c{recording ? &rec : nullptr, {}};
        std::string said;
        if (recording && !record_start(
                             &rec, dir,
                             [&](int32_t copy) {
                                 return "cost-" + std::to_string(i) + "-" + std::to_string(copy) +
                                        "." + record_extension(format);
                             },
                             1, a.width, a.height, 30, 0, &said)) {
            std::fprintf(stderr, "%s\n", said.c_str());
            return 1;
        }
        const frame_hooks hooks{&c, nullptr, nullptr, frame_shown};
        const int64_t t0 = monotonic_ns();
        run r;
        run_start(&r, w, g, frames);
        run_frames(&r, &hooks);
        run_join(&r);
        const double seconds = static_cast<double>(monotonic_ns() - t0) / 1e9;
        (recording ? recorded_rates : plain_rates).push_back(static_cast<double>(frames) / seconds);
        if (recording) {
            record_stop(&rec);
            std::vector<std::string> lines;
            record_poll(&rec, true, &lines);
            for (const std::string& line : lines)
                if (line.rfind("wrote ", 0) != 0)
                    std::fprintf(stderr, "%s\n", line.c_str());
            handed.insert(handed.end(), c.handed_ms.begin(), c.handed_ms.end());
            for (double ms : c.handed_ms)
                handed_most = std::max(handed_most, ms);
        }
        std::printf("round %d, %s: %.1f frames/s\n", i / 2 + 1,
                    recording ? "recording" : "plain    ", static_cast<double>(frames) / seconds);
    }
    std::printf("median frames/s: plain %.1f, recording %.1f (ratio %.3f)\n", median(plain_rates),
                median(recorded_rates), median(recorded_rates) / median(plain_rates));
    std::printf("a frame handed over: median %.3f ms, longest %.3f ms\n", median(handed),
                handed_most);
    graphics_offscreen_free(g);
    world_destroy(w);
    const std::string clean = std::string("rm -rf ") + dir;
    return std::system(clean.c_str()) == 0 ? 0 : 1;
}

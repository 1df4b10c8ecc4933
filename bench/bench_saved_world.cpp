// Saving and reading the largest benchmark world (3840 x 2160, 20000 cells, 8 workers, after 30
// frames): each the whole of what --save and --resume do with it, the file synced and renamed
// into place, then read back, checked and built into a world.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "frame.h"
#include "graphics.h"
#include "main.h"
#include "output_file.h"
#include "saved_world.h"

using namespace blobule;

namespace {

const args world_4k = {3840, 2160, 11, 0.01, 0.01, 1, 0.5, 30, 8, 20000};

fixtures::world_ptr world_4k_grown() {
    fixtures::world_ptr w(world_create(&world_4k));
    const fixtures::picture g(graphics_offscreen_init(world_4k.width, world_4k.height));
    display_side d;
    display_side_alone(&d, w.get(), g.get());
    for (int i = 0; i < 30; i++)
        frame_alone(&d);
    return w;
}

// A file in a folder of the benchmark's own, removed with it.
struct bench_folder {
    std::string dir;
    bench_folder() {
        char pattern[] = "/tmp/blobule-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        dir = pattern;
    }
    ~bench_folder() {
        std::remove((dir + "/world").c_str());
        rmdir(dir.c_str());
    }
};

bool world_save(const world* w, const std::string& path) {
    std::string why;
    output_file* f = output_file_find(path.c_str(), &why);
    if (f == nullptr || !output_file_open(f, false, &why))
        return false;
    if (!saved_world_write(f, w)) {
        output_file_abandon(f);
        return false;
    }
    size_t failed;
    return output_files_commit(&f, 1, &failed);
}

void BM_saved_world_save_4k(benchmark::State& state) {
    const fixtures::world_ptr w = world_4k_grown();
    const bench_folder folder;
    const std::string path = folder.dir + "/world";
    for (auto _ : state)
        if (!world_save(w.get(), path))
            state.SkipWithError("the world could not be saved");
}

// The read alone (range 0), or with the world built from it (1).
void BM_saved_world_read_4k(benchmark::State& state) {
    const bench_folder folder;
    const std::string path = folder.dir + "/world";
    if (!world_save(world_4k_grown().get(), path)) {
        state.SkipWithError("the world could not be saved");
        return;
    }
    for (auto _ : state) {
        saved_world s;
        std::string why;
        if (!saved_world_read(path.c_str(), &s, &why)) {
            state.SkipWithError(why.c_str());
            break;
        }
        if (state.range(0) == 1)
            world_destroy(saved_world_build(&s));
    }
}

}  // namespace

BENCHMARK(BM_saved_world_save_4k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_saved_world_read_4k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One table of whole-frame costs, phase by phase, for a few command lines: the plain loops of
// tests/reference.h on one thread, the product with one worker on one thread, and the product
// with several worker threads and a display loop, as a run has them.
//
//   blobule_frame_table [--frames-scale F] [--workers N] [--world K] [--threads-only]
//
// --world K runs only the K-th world of the table (from 0); --threads-only only the threaded side.
//
// Each side runs in a child process of its own, so that its peak memory is its own; the plain
// loops and the one-worker product send back a hash of their last state and picture, which
// must agree. The floor, one plain write of the picture, is taken by each side in its own
// buffer after its frames.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "reference.h"
#include "run.h"

using namespace blobule;

namespace {

struct config {
    int32_t width, height;
    uint32_t seed;
    double initial_food, prob_change_dir, prob_resurrection, prob_new_food;
    int32_t cells_nb;
    int64_t frames_nb;  // at scale 1; the same for every side
};

// The README's example, the benchmark board with two densities of food, and a 4K board.
const config configs[] = {
    {800, 450, 0, 0.001, 0.01, 0.05, 0.1, 10, 3000},
    {1920, 1080, 7, 0.01, 0.01, 0.05, 0.5, 2000, 200},
    {1920, 1080, 7, 0.01, 0.01, 1.0, 0.5, 5000, 60},
    {3840, 2160, 11, 0.01, 0.01, 1.0, 0.5, 20000, 10},
};

enum class side { plain, one_worker, threads };
const char* const side_names[] = {"plain loops", "1 worker", "workers"};

// What a child sends back; times in seconds, summed over the frames.
struct result {
    int64_t frames_nb;
    double phase1, phase2, apply, draw, whole;
    double floor;  // one write of the picture
    uint64_t hash;
    long peak_kib;  // filled in by the parent, from wait4
    bool ok;
    // The threaded side's frame clocks, every step and wait: the display thread's, and the
    // workers' mean and largest.
    bool has_steps;
    int32_t threads_max;      // the most threads that the team could give a frame
    double threads_mean;      // the threads of a frame, on average
    int64_t plan_changes_nb;  // times the plan took another number of threads
    double display[frame_steps_nb], workers_mean[frame_steps_nb], workers_max[frame_steps_nb];
};

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct hash {
    uint64_t h = 0xcbf29ce484222325u;
    void add(uint64_t v) {
        for (int i = 0; i < 8; i++) {
            h ^= (v >> 8 * i) & 0xff;
            h *= 0x100000001b3u;
        }
    }
};

// Every cell field, food slot and generator state, and every pixel.
uint64_t world_hash(const world* w, const graphics* g) {
    hash h;
    for (int32_t i = 0; i < w->workers_nb; i++)
        h.add(*w->workers[i].seed);
    const board* b = w->board;
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell& c = b->cells[id];
        for (int64_t v :
             {int64_t{c.id}, int64_t{c.x}, int64_t{c.y}, int64_t{c.direction}, int64_t{c.alive},
              int64_t{c.mass}, int64_t{c.radius}, int64_t{c.color}, int64_t{c.mass_cap}})
            h.add(static_cast<uint64_t>(v));
    }
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            h.add(food_load(b, x, y));
    for (int64_t i = 0; i < int64_t{g->width} * g->height; i++)
        h.add(g->pixels[i]);
    return h.h;
}

world* world_build(const config& c, int32_t workers_nb) {
    const args a{c.width,
                 c.height,
                 c.seed,
                 c.initial_food,
                 c.prob_change_dir,
                 c.prob_resurrection,
                 c.prob_new_food,
                 30,
                 workers_nb,
                 c.cells_nb};
    return world_create(&a);
}

// One plain write of every pixel, best of several, into the side's own picture right after its
// frames: the same pages in the same state, so that drawing is compared with like. Long enough
// for the core to reach its working clock.
double floor_seconds(graphics* g) {
    double best = 1e30;
    const double start = now();
    for (uint32_t i = 0; i < 9 || now() - start < 0.3; i++) {
        const double t0 = now();
        std::fill(g->pixels, g->pixels + int64_t{g->width} * g->height, 0xffffffu - i % 2);
        best = std::min(best, now() - t0);
    }
    return best;
}

double seconds_of(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// The product's frames on the plan of one thread, as a run of one thread runs them.
void frames_product_alone(world* w, graphics* g, int64_t frames_nb, frame_clock* clock) {
    display_side d;
    display_side_alone(&d, w, g);
    for (int64_t frame = 0; frame < frames_nb; frame++)
        frame_alone(&d);
    *clock = w->threads[0].clock;
}

// The plain loops' frames, each step timed on one clock.
void frames_plain(world* w, graphics* g, int64_t frames_nb, frame_clock* clock) {
    frame_clock_start(clock);
    for (int64_t frame = 0; frame < frames_nb; frame++)
        reference_frame(g, w->workers, clock);
}

// A one-thread side's frames, each on the calling thread with its steps timed on one clock.
template <void (*frames)(world*, graphics*, int64_t, frame_clock*)>
result frames_run_alone(const config& c, int64_t frames_nb) {
    world* w = world_build(c, 1);
    graphics* g = graphics_offscreen_init(c.width, c.height);
    result r{};
    r.frames_nb = frames_nb;
    frame_clock clock{};
    const double start = now();
    frames(w, g, frames_nb, &clock);
    r.whole = now() - start;
    r.phase1 = seconds_of(clock.spent_ns[step_phase1]);
    r.phase2 = seconds_of(clock.spent_ns[step_phase2] + clock.spent_ns[step_refresh]);
    r.apply = seconds_of(clock.spent_ns[step_apply] + clock.spent_ns[step_cells]);
    r.draw = seconds_of(clock.spent_ns[step_count] + clock.spent_ns[step_place] +
                        clock.spent_ns[step_strips]);
    r.hash = world_hash(w, g);
    r.floor = floor_seconds(g);
    r.ok = true;
    graphics_offscreen_free(g);
    world_destroy(w);
    return r;
}

// The run as the programs have it: worker threads in their own loop, and the display side's
// frame; the times come from each thread's frame clock.
result frames_run_threads(const config& c, int64_t frames_nb, int32_t workers_nb) {
    world* w = world_build(c, workers_nb);
    graphics* g = graphics_offscreen_init(c.width, c.height);
    result r{};
    r.frames_nb = frames_nb;
    run threads;
    run_start(&threads, w, g, frames_nb);
    const double start = now();
    run_frames(&threads, nullptr);
    r.whole = now() - start;
    run_join(&threads);
    const world* x = w;
    const frame_clock* display = &x->threads[0].clock;
    // The slowest worker thread's own work in each phase, and the display thread's apply and
    // drawing; the means are over the worker threads that took part in any frame.
    int32_t ran_nb = 0;
    int64_t taken_nb = display->frames_nb;
    for (int32_t f = 1; f < x->threads_nb; f++)
        if (x->threads[f].clock.frames_nb > 0)
            ran_nb++;
    for (int32_t f = 1; f < x->threads_nb; f++) {
        const frame_clock* clock = &x->threads[f].clock;
        if (clock->frames_nb == 0)
            continue;
        taken_nb += clock->frames_nb;
        r.phase1 = std::max(r.phase1, seconds_of(clock->spent_ns[step_phase1]));
        r.phase2 = std::max(
            r.phase2, seconds_of(clock->spent_ns[step_phase2] + clock->spent_ns[step_refresh]));
        for (int s = 0; s < frame_steps_nb; s++) {
            r.workers_mean[s] += static_cast<double>(clock->spent_ns[s]) * 1e-9 / ran_nb;
            r.workers_max[s] =
                std::max(r.workers_max[s], static_cast<double>(clock->spent_ns[s]) * 1e-9);
        }
    }
    r.threads_max = x->team.threads_max;
    r.threads_mean = static_cast<double>(taken_nb) / static_cast<double>(frames_nb);
    r.plan_changes_nb = x->team.changes_nb;
    for (int s = 0; s < frame_steps_nb; s++)
        r.display[s] = static_cast<double>(display->spent_ns[s]) * 1e-9;
    r.apply = r.display[step_apply] + r.display[step_cells];
    r.draw = r.display[step_count] + r.display[step_place] + r.display[step_strips];
    r.has_steps = true;
    r.hash = world_hash(w, g);
    r.floor = floor_seconds(g);
    r.ok = true;
    graphics_offscreen_free(g);
    world_destroy(w);
    return r;
}

// Runs job in a child and returns what it wrote back, with the child's own peak memory.
template <typename job_t>
result in_child(job_t job) {
    int fds[2];
    result r{};
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        const result mine = job();
        const bool written = write(fds[1], &mine, sizeof mine) == sizeof mine;
        std::_Exit(written ? 0 : 1);
    }
    close(fds[1]);
    const bool read_all = read(fds[0], &r, sizeof r) == sizeof r;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result{};
    r.peak_kib = usage.ru_maxrss;
    return r;
}

double ms_per_frame(double seconds, int64_t frames_nb) {
    return frames_nb == 0 ? 0.0 : seconds * 1000.0 / static_cast<double>(frames_nb);
}

// How many times faster than the plain loops; blank where a time is too small to divide by.
std::string speedup(double plain, double mine) {
    if (plain < 1e-9 || mine < 1e-9)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", plain / mine);
    return text;
}

void usage_exit() {
    std::fputs(
        "usage: blobule_frame_table [--frames-scale F] [--workers N] [--world K] "
        "[--threads-only]\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    const int32_t cores = cores_available();
    int32_t threads_nb = std::min(8, cores);
    int32_t only = -1;
    bool threads_only = false;
    for (int i = 1; i < argc; i++) {
        char* end;
        if (std::strcmp(argv[i], "--threads-only") != 0 && i + 1 == argc)
            usage_exit();
        if (std::strcmp(argv[i], "--frames-scale") == 0) {
            scale = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(scale > 0.0))
                usage_exit();
        } else if (std::strcmp(argv[i], "--threads-only") == 0) {
            threads_only = true;
        } else if (std::strcmp(argv[i], "--world") == 0) {
            only = static_cast<int32_t>(std::strtol(argv[++i], &end, 10));
            if (*end != '\0' || only < 0 || only >= static_cast<int32_t>(std::size(configs)))
                usage_exit();
        } else if (std::strcmp(argv[i], "--workers") == 0) {
            threads_nb = static_cast<int32_t>(std::strtol(argv[++i], &end, 10));
            if (*end != '\0' || threads_nb < 1)
                usage_exit();
        } else {
            usage_exit();
        }
    }
    std::printf("%" PRId32 " cores available; N = %" PRId32 " workers; frames scale %g\n", cores,
                threads_nb, scale);
    std::printf("speed-up = the plain loops' time / this side's time\n\n");
    std::printf("%-20s %44s %9s  %s\n", "", "ms per frame", "", "speed-up over the plain loops");
    std::printf("%-12s %7s %8s %8s %8s %8s %8s %9s  %7s%7s%7s%7s%7s %10s %8s\n", "side", "frames",
                "phase 1", "phase 2", "apply", "draw", "frame", "frames/s", "frame", "ph 1", "ph 2",
                "apply", "draw", "draw/floor", "peak MiB");
    bool all_identical = true;
    bool any_failed = false;
    for (const config& c : configs) {
        if (only >= 0 && &c != &configs[only])
            continue;
        const auto frames_nb = std::max<int64_t>(
            1, static_cast<int64_t>(static_cast<double>(c.frames_nb) * scale + 0.5));
        const int32_t workers_nb = std::min(threads_nb, c.cells_nb);
        std::printf("\n%" PRId32 " %" PRId32 " %" PRIu32 " %g %g %g %g 30 W %" PRId32 "\n", c.width,
                    c.height, c.seed, c.initial_food, c.prob_change_dir, c.prob_resurrection,
                    c.prob_new_food, c.cells_nb);
        std::fflush(stdout);
        // --threads-only leaves the single-threaded sides out of every line below.
        const bool ran[3] = {!threads_only, !threads_only, true};
        result results[3] = {};
        if (ran[0])
            results[0] = in_child([&] { return frames_run_alone<frames_plain>(c, frames_nb); });
        if (ran[1])
            results[1] =
                in_child([&] { return frames_run_alone<frames_product_alone>(c, frames_nb); });
        results[2] = in_child([&] { return frames_run_threads(c, frames_nb, workers_nb); });
        const result& plain = results[0];
        for (int s = 0; s < 3; s++) {
            if (!ran[s])
                continue;
            const result& r = results[s];
            char name[32];
            if (static_cast<side>(s) == side::threads)
                std::snprintf(name, sizeof name, "%" PRId32 " %s", workers_nb, side_names[s]);
            else
                std::snprintf(name, sizeof name, "%s", side_names[s]);
            if (!r.ok) {
                std::printf("%-12s failed\n", name);
                any_failed = true;
                continue;
            }
            const double ms[5] = {
                ms_per_frame(r.phase1, r.frames_nb), ms_per_frame(r.phase2, r.frames_nb),
                ms_per_frame(r.apply, r.frames_nb), ms_per_frame(r.draw, r.frames_nb),
                ms_per_frame(r.whole, r.frames_nb)};
            const double plain_ms[5] = {ms_per_frame(plain.phase1, plain.frames_nb),
                                        ms_per_frame(plain.phase2, plain.frames_nb),
                                        ms_per_frame(plain.apply, plain.frames_nb),
                                        ms_per_frame(plain.draw, plain.frames_nb),
                                        ms_per_frame(plain.whole, plain.frames_nb)};
            std::string ratios;
            for (int k : {4, 0, 1, 2, 3}) {
                char column[16];
                std::snprintf(column, sizeof column, "%7s",
                              !ran[0]    ? "-"
                              : plain.ok ? speedup(plain_ms[k], ms[k]).c_str()
                                         : "?");
                ratios += column;
            }
            char draw_floor[16] = "-";
            if (r.floor > 0.0)
                std::snprintf(draw_floor, sizeof draw_floor, "%.1f",
                              r.draw / r.floor / r.frames_nb);
            std::printf("%-12s %7" PRId64
                        " %8.3f %8.3f %8.3f %8.3f %8.3f %9.1f  %-35s %10s %8.1f\n",
                        name, r.frames_nb, ms[0], ms[1], ms[2], ms[3], ms[4],
                        r.whole > 0.0 ? static_cast<double>(r.frames_nb) / r.whole : 0.0,
                        ratios.c_str(), draw_floor, static_cast<double>(r.peak_kib) / 1024.0);
        }
        std::printf("floor, one write of the %" PRId32 " x %" PRId32 " picture in each side's own:",
                    c.width, c.height);
        const char* separator = " ";
        for (int k = 0; k < 3; k++)
            if (ran[k]) {
                std::printf("%s%.3f", separator, results[k].floor * 1000.0);
                separator = " / ";
            }
        std::printf(" ms");
        if (ran[0] && ran[1]) {
            const bool identical = plain.ok && results[1].ok && plain.hash == results[1].hash;
            all_identical = all_identical && identical;
            std::printf("; plain loops and 1 worker end byte-identical: %s",
                        identical ? "yes" : "NO");
        }
        std::printf("\n");
        const result& t = results[2];
        if (t.ok && t.has_steps) {
            std::printf("%" PRId32 " workers, up to %" PRId32
                        " threads a frame, the display thread's among them: %.1f a frame on "
                        "average, their number changed %" PRId64 " times in %" PRId64 " frames\n",
                        workers_nb, t.threads_max, t.threads_mean, t.plan_changes_nb, t.frames_nb);
            std::printf(
                "ms per frame of each step and wait "
                "(display thread / worker threads' mean / their largest):\n");
            for (int k = 0; k < frame_steps_nb; k++)
                std::printf("  %-8s %7.3f / %7.3f / %7.3f%s",
                            frame_step_name(static_cast<frame_step>(k)),
                            ms_per_frame(t.display[k], t.frames_nb),
                            ms_per_frame(t.workers_mean[k], t.frames_nb),
                            ms_per_frame(t.workers_max[k], t.frames_nb),
                            k % 3 == 2 || k == frame_steps_nb - 1 ? "\n" : "");
        }
        std::fflush(stdout);
    }
    return all_identical && !any_failed ? 0 : 1;
}

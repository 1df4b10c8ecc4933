// blobule-headless: runs a fixed number of frames without a window, for recording a run, for
// tests and for benchmarks. The display side of each frame is the window program's, without
// the sleep and the presentation.
//
//   blobule-headless [--frames N] [--state FILE] [--ppm FILE] <the ten arguments of blobule>

#include <pthread.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "display.h"
#include "fatal.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "output_file.h"
#include "simulation.h"

using namespace blobule;

namespace {

constexpr int bad_option_status = 2;
// A file or the standard output that could not be written.
constexpr int output_failed_status = 2;

struct options {
    int64_t frames = 100;
    const char* state_path = nullptr;
    const char* ppm_path = nullptr;
    std::vector<const char*> positional;
};

bool frames_parse(const char* text, int64_t* frames) {
    if (*text == '\0')
        return false;
    int64_t value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > (INT64_MAX - 9) / 10)
            return false;
        value = value * 10 + (*p - '0');
    }
    *frames = value;
    return true;
}

// The options, wherever they stand; 0, or a message on stderr and the bad-option status.
int options_parse(options* o, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0) {
            o->positional.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--frames") != 0 && std::strcmp(arg, "--state") != 0 &&
            std::strcmp(arg, "--ppm") != 0) {
            std::fprintf(stderr, "blobule-headless: unknown option %s\n", arg);
            return bad_option_status;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "blobule-headless: option %s needs a value\n", arg);
            return bad_option_status;
        }
        const char* value = argv[++i];
        if (std::strcmp(arg, "--frames") == 0 && !frames_parse(value, &o->frames)) {
            std::fprintf(stderr, "blobule-headless: --frames takes a whole number >= 0, not %s\n",
                         value);
            return bad_option_status;
        }
        if (std::strcmp(arg, "--state") == 0)
            o->state_path = value;
        if (std::strcmp(arg, "--ppm") == 0)
            o->ppm_path = value;
    }
    return 0;
}

// The output files the options name. Each is written to a temporary beside its target, and
// the targets are replaced only once the run and every output are complete.
enum output_index { state_output, ppm_output, outputs_nb };

struct output {
    const char* option;
    const char* path;  // null when not asked for
    output_file* file;
};

using outputs = std::array<output, outputs_nb>;

outputs outputs_named(const options* o) {
    return {{{"--state", o->state_path, nullptr}, {"--ppm", o->ppm_path, nullptr}}};
}

// Two outputs written into one file would leave one broken file.
bool outputs_distinct(const outputs* out) {
    for (size_t i = 0; i < out->size(); i++)
        for (size_t j = i + 1; j < out->size(); j++) {
            const output &a = (*out)[i], &b = (*out)[j];
            if (a.path == nullptr || b.path == nullptr || !output_paths_same(a.path, b.path))
                continue;
            std::fprintf(stderr, "blobule-headless: %s %s and %s %s name the same file\n", a.option,
                         a.path, b.option, b.path);
            return false;
        }
    return true;
}

// What could not be written and why, when that is known.
void write_failed(const char* what, int error) {
    if (error != 0)
        std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", what, std::strerror(error));
    else
        std::fprintf(stderr, "blobule-headless: cannot write %s\n", what);
}

void outputs_abandon(outputs* out) {
    for (output& o : *out)
        if (o.file != nullptr) {
            output_file_abandon(o.file);
            o.file = nullptr;
        }
}

// Opened up front, so that a bad path fails before the run, not after it.
bool outputs_open(outputs* out) {
    for (output& o : *out) {
        if (o.path == nullptr)
            continue;
        o.file = output_file_open(o.path);
        if (o.file == nullptr) {
            write_failed(o.path, errno);
            outputs_abandon(out);
            return false;
        }
    }
    return true;
}

// Every output complete, or none replaced: each is closed and checked before the first rename.
int outputs_commit(outputs* out) {
    for (output& o : *out)
        if (o.file != nullptr && !output_file_close(o.file)) {
            write_failed(o.path, errno);
            outputs_abandon(out);
            return output_failed_status;
        }
    for (output& o : *out) {
        if (o.file == nullptr)
            continue;
        const bool committed = output_file_commit(o.file);
        o.file = nullptr;
        if (!committed) {
            write_failed(o.path, errno);
            outputs_abandon(out);
            return output_failed_status;
        }
    }
    return 0;
}

uint64_t food_hash(const board* b, int64_t* full_nb) {
    uint64_t h = 0xcbf29ce484222325u;
    *full_nb = 0;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++) {
            const uint8_t slot = food_load(b, x, y);
            *full_nb += slot != 0;
            h ^= slot;
            h *= 0x100000001b3u;
        }
    return h;
}

void state_write(FILE* f, const worker* workers, int64_t frames) {
    const board* b = workers[0].board;
    std::fprintf(f, "frames %" PRId64 "\n", frames);
    for (int32_t i = 0; i < workers[0].workers_nb; i++)
        std::fprintf(f, "worker %" PRId32 " %" PRIu32 "\n", i, *workers[i].seed);
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        std::fprintf(f,
                     "cell %" PRId32 " %u %" PRId32 " %" PRId32 " %" PRIu32 " %" PRId32 " %" PRId32
                     " %" PRIu32 " %" PRId32 "\n",
                     c->id, unsigned{c->alive}, c->x, c->y, c->direction, c->mass, c->radius,
                     c->color, c->mass_cap);
    }
    int64_t full_nb;
    const uint64_t hash = food_hash(b, &full_nb);
    std::fprintf(f, "food %" PRId64 " %016" PRIx64 "\n", full_nb, hash);
}

void ppm_write(FILE* f, const graphics* g) {
    std::fprintf(f, "P6\n%" PRId32 " %" PRId32 "\n255\n", g->width, g->height);
    std::vector<unsigned char> row(static_cast<size_t>(g->width) * 3);
    for (int64_t y = 0; y < g->height; y++) {
        const uint32_t* pixels = g->pixels + y * g->width;
        for (int32_t x = 0; x < g->width; x++) {
            row[3 * x] = static_cast<unsigned char>(pixels[x] >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(pixels[x] >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(pixels[x]);
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
}

double seconds_since(timespec t0) {
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// The display side of each frame, as the window program's display thread runs it, minus the
// pacing and the presentation; stop is set in the last frame, before the second wait.
void frames_run(worker* workers, graphics* g, int64_t frames) {
    struct sync* sync = workers[0].sync;
    for (int64_t frame = 0; frame < frames; frame++) {
        pthread_barrier_wait(&sync->display_barrier);
        display_frame(g, &workers[0]);
        if (frame == frames - 1)
            sync->stop = 1;
        pthread_barrier_wait(&sync->display_barrier);
    }
}

// As in the window program: the world cannot be released while started threads may still use
// it, so they end with the process, and nothing else runs after them.
[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

int run(const options* o, const args* a, const outputs* out) {
    uint32_t seed = a->seed;
    worker* workers =
        workers_init(a->workers, a->width, a->height, &seed, a->freq, a->cells, a->initial_food,
                     a->prob_change_dir, a->prob_resurrection, a->prob_new_food);
    graphics* g = graphics_offscreen_init(a->width, a->height);
    if (g == nullptr) {
        std::fputs("blobule-headless: no memory for the picture\n", stderr);
        workers_free(workers);
        return 1;
    }
    if (o->frames == 0)
        workers[0].sync->stop = 1;

    std::vector<pthread_t> threads(static_cast<size_t>(a->workers));
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_create(&threads[i], nullptr, worker_main, &workers[i]) != 0)
            thread_failed("pthread_create workers failed!");
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    frames_run(workers, g, o->frames);
    const double seconds = seconds_since(t0);
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_join(threads[i], nullptr) != 0)
            thread_failed("pthread_join workers failed!");
    if (o->frames == 0)
        board_draw(g, workers[0].board);

    // The line is the run's result: failing to deliver it fails the run.
    std::printf("%" PRId64 " frames in %.6f s: %.3f frames/s\n", o->frames, seconds,
                o->frames == 0 ? 0.0 : static_cast<double>(o->frames) / seconds);
    const bool printed = output_stream_flush(stdout);
    const int error = errno;
    if (printed && (*out)[state_output].file != nullptr)
        state_write((*out)[state_output].file->file, workers, o->frames);
    if (printed && (*out)[ppm_output].file != nullptr)
        ppm_write((*out)[ppm_output].file->file, g);
    graphics_offscreen_free(g);
    workers_free(workers);
    if (!printed) {
        write_failed("the standard output", error);
        return output_failed_status;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const int status = options_parse(&o, argc, argv); status != 0)
        return status;
    outputs out = outputs_named(&o);
    if (!outputs_distinct(&out))
        return bad_option_status;
    args a;
    if (const int status =
            args_read(&a, static_cast<int>(o.positional.size()), o.positional.data());
        status != 0)
        return status;
    output_files_guard();
    if (!outputs_open(&out))
        return output_failed_status;
    int status = run(&o, &a, &out);
    if (status != 0) {
        outputs_abandon(&out);
        return status;
    }
    status = outputs_commit(&out);
    if (std::fclose(stdout) != 0 && status == 0) {
        write_failed("the standard output", errno);
        status = output_failed_status;
    }
    return status;
}

// blobule-headless: runs a fixed number of frames without a window, for recording a run, for
// tests and for benchmarks. The display side of each frame is the window program's, without
// the sleep and the presentation.
//
//   blobule-headless [--frames N] [--state FILE] [--ppm FILE] [--stats FILE] [--video FILE]
//                    [--trace FILE] <the ten arguments of blobule>

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "display.h"
#include "fatal.h"
#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "output_file.h"
#include "outputs.h"
#include "simulation.h"
#include "trace.h"
#include "video.h"

using namespace blobule;

namespace {

constexpr int bad_option_status = 2;
// A file or the standard output that could not be written.
constexpr int output_failed_status = 2;

struct options {
    int64_t frames = 100;
    const char* state_path = nullptr;
    const char* ppm_path = nullptr;
    const char* stats_path = nullptr;
    const char* video_path = nullptr;
    const char* trace_path = nullptr;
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
            std::strcmp(arg, "--ppm") != 0 && std::strcmp(arg, "--stats") != 0 &&
            std::strcmp(arg, "--video") != 0 && std::strcmp(arg, "--trace") != 0) {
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
        if (std::strcmp(arg, "--stats") == 0)
            o->stats_path = value;
        if (std::strcmp(arg, "--trace") == 0)
            o->trace_path = value;
        if (std::strcmp(arg, "--video") == 0) {
            if (video_format_of(value) == video_format::none) {
                std::fprintf(
                    stderr, "blobule-headless: --video takes a .mp4 or .mkv file, not %s\n", value);
                return bad_option_status;
            }
            o->video_path = value;
        }
    }
    return 0;
}

// The output files the options name. Each is written to a temporary beside its target, and
// the targets are replaced only once the run and every output are complete.
enum output_index {
    state_output,
    ppm_output,
    stats_output,
    video_output,
    trace_output,
    outputs_nb
};

struct output {
    const char* option;
    const char* path;  // null when not asked for
    output_file* file;
};

using output_table = std::array<output, outputs_nb>;

output_table output_table_named(const options* o) {
    return {{{"--state", o->state_path, nullptr},
             {"--ppm", o->ppm_path, nullptr},
             {"--stats", o->stats_path, nullptr},
             {"--video", o->video_path, nullptr},
             {"--trace", o->trace_path, nullptr}}};
}

// Two outputs written into one file would leave one broken file.
bool output_table_distinct(const output_table* table) {
    for (size_t i = 0; i < table->size(); i++)
        for (size_t j = i + 1; j < table->size(); j++) {
            const output &a = (*table)[i], &b = (*table)[j];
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

void output_abandon(output* o) {
    if (o->file != nullptr)
        output_file_abandon(o->file);
    o->file = nullptr;
}

void output_table_abandon(output_table* table) {
    for (output& o : *table)
        output_abandon(&o);
}

// Opened up front, so that a bad path fails before the run, not after it. The video's
// temporary is only reserved: the encoder writes it.
bool output_table_open(output_table* table) {
    for (size_t i = 0; i < table->size(); i++) {
        output& o = (*table)[i];
        if (o.path == nullptr)
            continue;
        o.file = i == video_output ? output_file_reserve(o.path) : output_file_open(o.path);
        if (o.file == nullptr) {
            write_failed(o.path, errno);
            output_table_abandon(table);
            return false;
        }
    }
    return true;
}

// Every output complete, or none replaced: each is closed and checked before the first rename.
int output_table_commit(output_table* table) {
    for (output& o : *table)
        if (o.file != nullptr && !output_file_close(o.file)) {
            write_failed(o.path, errno);
            output_table_abandon(table);
            return output_failed_status;
        }
    for (output& o : *table) {
        if (o.file == nullptr)
            continue;
        const bool committed = output_file_commit(o.file);
        o.file = nullptr;
        if (!committed) {
            write_failed(o.path, errno);
            output_table_abandon(table);
            return output_failed_status;
        }
    }
    return 0;
}

// The per-frame outputs on the table's files; the encoder, when a video is asked for, starts
// now, writing the video's temporary. False, with the message given, if it cannot start.
bool outputs_prepare(outputs* out, video* v, const output_table* table, const args* a) {
    const output& stats = (*table)[stats_output];
    *out = outputs{stats.file != nullptr ? stats.file->file : nullptr,
                   nullptr,
                   isatty(STDERR_FILENO) == 1,
                   0,
                   0,
                   {},
                   {}};
    const output& movie = (*table)[video_output];
    if (movie.file == nullptr)
        return true;
    if (!video_start(v, movie.path, movie.file, a->width, a->height, a->freq)) {
        outputs_report(out, v->message);
        return false;
    }
    out->video = v;
    return true;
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
// pacing and the presentation; stop is set in the last frame, before the second wait. The
// trace, when there is one, is written while the workers run their next phases.
void frames_run(worker* workers, graphics* g, int64_t frames, outputs* out, trace* t) {
    display_side d;
    display_side_start(&d, &workers[0], g);
    if (t != nullptr)
        d.clock.track = &t->tracks[0];
    for (int64_t frame = 0; frame < frames; frame++) {
        frame_begin(&d);
        frame_apply(&d);
        frame_draw(&d);
        // Taken while the workers still wait: their next frame starts their counts again.
        frame_stats stats;
        if (out->stats != nullptr)
            frame_stats_collect(&d, &stats);
        if (frame == frames - 1)
            workers[0].sync->stop = 1;
        frame_end(&d);
        // The picture is complete, and stays so until the workers' next frame has been drawn.
        outputs_frame(out, out->stats != nullptr ? &stats : nullptr, g);
        if (t != nullptr)
            trace_write_pending(t);
    }
}

// A track for every thread, started in the trace's file before any thread runs a frame; null
// when no trace is asked for.
trace* trace_begin(const options* o, const output_table* table, worker* workers) {
    const output& file = (*table)[trace_output];
    if (file.file == nullptr)
        return nullptr;
    trace* t = trace_alloc(workers[0].workers_nb, workers[0].crew->members_nb);
    if (t == nullptr)
        return nullptr;
    for (int32_t i = 0; i < workers[0].workers_nb; i++)
        workers[i].clock->track = &t->tracks[i + 1];
    std::string name = "blobule-headless";
    for (const char* arg : o->positional)
        name = name + " " + arg;
    trace_start(t, file.file->file, name.c_str());
    return t;
}

// As in the window program: the world cannot be released while started threads may still use
// it, so they end with the process, and nothing else runs after them.
[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

// 0 when the run and its line are complete, whatever became of the video (out->video says).
int run(const options* o, const args* a, const output_table* table, outputs* out) {
    uint32_t seed = a->seed;
    worker* workers =
        workers_init(a->workers, a->width, a->height, &seed, a->freq, a->cells, a->initial_food,
                     a->prob_change_dir, a->prob_resurrection, a->prob_new_food);
    graphics* g = graphics_offscreen_init(a->width, a->height);
    if (g == nullptr) {
        std::fputs("blobule-headless: no memory for the picture\n", stderr);
        outputs_end(out);
        workers_free(workers);
        return 1;
    }
    trace* t = trace_begin(o, table, workers);
    if (t == nullptr && (*table)[trace_output].file != nullptr) {
        std::fputs("blobule-headless: no memory for the trace\n", stderr);
        outputs_end(out);
        graphics_offscreen_free(g);
        workers_free(workers);
        return 1;
    }
    if (o->frames == 0)
        workers[0].sync->stop = 1;

    std::vector<pthread_t> threads(static_cast<size_t>(a->workers));
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_create(&threads[i], nullptr, worker_main, &workers[i]) != 0)
            thread_failed("pthread_create workers failed!");
    outputs_begin(out, o->frames);
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    frames_run(workers, g, o->frames, out, t);
    const double seconds = seconds_since(t0);
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_join(threads[i], nullptr) != 0)
            thread_failed("pthread_join workers failed!");
    if (o->frames == 0)
        board_draw(g, workers[0].board);
    if (t != nullptr) {
        trace_finish(t);
        trace_free(t);
    }
    // The encoder has finished its file, or failed, before anything is replaced.
    outputs_end(out);

    // The line is the run's result: failing to deliver it fails the run.
    std::printf("%" PRId64 " frames in %.6f s: %.3f frames/s\n", o->frames, seconds,
                o->frames == 0 ? 0.0 : static_cast<double>(o->frames) / seconds);
    const bool printed = output_stream_flush(stdout);
    const int error = errno;
    if (printed && (*table)[state_output].file != nullptr)
        state_write((*table)[state_output].file->file, workers, o->frames);
    if (printed && (*table)[ppm_output].file != nullptr)
        ppm_write((*table)[ppm_output].file->file, g);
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
    output_table table = output_table_named(&o);
    if (!output_table_distinct(&table))
        return bad_option_status;
    args a;
    if (const int status =
            args_read(&a, static_cast<int>(o.positional.size()), o.positional.data());
        status != 0)
        return status;
    output_files_guard();
    if (!output_table_open(&table))
        return output_failed_status;
    outputs out;
    video v;
    if (!outputs_prepare(&out, &v, &table, &a)) {
        output_table_abandon(&table);
        return output_failed_status;
    }
    int status = run(&o, &a, &table, &out);
    if (status != 0) {
        output_table_abandon(&table);
        return status;
    }
    // A failed video leaves its target as it was; the files of the frames that ran are still
    // complete, and replace theirs.
    if (out.video != nullptr && out.video->failed) {
        output_abandon(&table[video_output]);
        status = output_failed_status;
    }
    if (const int committed = output_table_commit(&table); committed != 0)
        status = committed;
    if (std::fclose(stdout) != 0 && status == 0) {
        write_failed("the standard output", errno);
        status = output_failed_status;
    }
    return status;
}

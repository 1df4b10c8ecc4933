// blobule-headless: runs a fixed number of frames without a window, for recording a run, for
// tests and for benchmarks. The display side of each frame is the window program's, without
// the sleep and the presentation.
//
//   blobule-headless [--frames N] [--state FILE] [--ppm FILE] [--stats FILE] [--video FILE]
//                    [--trace FILE] <the ten arguments of blobule>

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
#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "output_file.h"
#include "outputs.h"
#include "run.h"
#include "state_format.h"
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

// A whole number from 0 to INT64_MAX.
bool frames_parse(const char* text, int64_t* frames) {
    if (*text == '\0')
        return false;
    int64_t value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        const int digit = *p - '0';
        if (digit < 0 || digit > 9 || value > (INT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *frames = value;
    return true;
}

// An option and where its value goes; each may be given once.
struct option_entry {
    const char* name;
    const char** value;  // null for --frames, which is read as a number
};

// The options, wherever they stand; 0, or a message on stderr and the bad-option status.
int options_parse(options* o, int argc, char** argv) {
    const option_entry known[] = {{"--frames", nullptr},       {"--state", &o->state_path},
                                  {"--ppm", &o->ppm_path},     {"--stats", &o->stats_path},
                                  {"--video", &o->video_path}, {"--trace", &o->trace_path}};
    bool seen[std::size(known)] = {};
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0) {
            o->positional.push_back(arg);
            continue;
        }
        size_t k = 0;
        while (k < std::size(known) && std::strcmp(arg, known[k].name) != 0)
            k++;
        if (k == std::size(known)) {
            std::fprintf(stderr, "blobule-headless: unknown option %s\n", arg);
            return bad_option_status;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "blobule-headless: option %s needs a value\n", arg);
            return bad_option_status;
        }
        // A second value would silently win over the first, and the first file never be written.
        if (seen[k]) {
            std::fprintf(stderr, "blobule-headless: option %s is given twice\n", arg);
            return bad_option_status;
        }
        seen[k] = true;
        const char* value = argv[++i];
        if (known[k].value != nullptr) {
            *known[k].value = value;
        } else if (!frames_parse(value, &o->frames)) {
            std::fprintf(stderr,
                         "blobule-headless: --frames takes a whole number from 0 to %" PRId64
                         ", not %s\n",
                         INT64_MAX, value);
            return bad_option_status;
        }
    }
    if (o->video_path != nullptr && video_format_of(o->video_path) == video_format::none) {
        std::fprintf(stderr, "blobule-headless: --video takes a .mp4 or .mkv file, not %s\n",
                     o->video_path);
        return bad_option_status;
    }
    return 0;
}

// The output files the options name, in the order their messages name them. Those written
// during the run are completed first, then the line on stdout, then those written from the
// world the run left: each checked as it is written, so that the first failure is the one
// reported, with its own file.
enum output_index {
    state_output,
    ppm_output,
    stats_output,
    video_output,
    trace_output,
    outputs_nb
};

using output_table = std::array<output_entry, outputs_nb>;

}  // namespace

// What the run leaves for the outputs written once it is over.
struct blobule::run_results {
    const worker* workers;
    const graphics* g;
    int64_t frames;
    bool figures_done;  // every row of figures written
    int trace_error;    // why the trace's first write failed, or 0
};

namespace {

bool state_finish(output_file* f, const run_results* r) {
    return state_write(f, r->workers, r->frames);
}

bool ppm_finish(output_file* f, const run_results* r) {
    return ppm_write(f, r->g);
}

// A row that could not be written has already failed the file.
bool stats_finish(output_file* f, const run_results* r) {
    return r->figures_done && output_file_flush(f);
}

bool trace_finish_file(output_file* f, const run_results* r) {
    if (r->trace_error != 0)
        return output_file_fail(f, r->trace_error);
    return output_file_flush(f);
}

output_table output_table_named(const options* o) {
    return {{{"--state", o->state_path, false, false, state_finish, nullptr},
             {"--ppm", o->ppm_path, false, false, ppm_finish, nullptr},
             {"--stats", o->stats_path, false, true, stats_finish, nullptr},
             // The encoder has finished its file, or failed, once the frames have run.
             {"--video", o->video_path, true, true, nullptr, nullptr},
             {"--trace", o->trace_path, false, true, trace_finish_file, nullptr}}};
}

// Whether the video can be written to its file at freq frames per second, its message given if
// not.
bool video_target_fits(const output_entry* e, int32_t freq) {
    const video_format format = video_format_of(e->path);
    if (freq > video_freq_max(format)) {
        std::fprintf(stderr,
                     "blobule-headless: --video %s: a %s video keeps at most %" PRId32
                     " frames/s apart, not freq %" PRId32 "\n",
                     e->path, format == video_format::mkv ? ".mkv" : ".mp4", video_freq_max(format),
                     freq);
        return false;
    }
    // The MP4 index is written last, at the start of the file: the encoder seeks back for it.
    if (format == video_format::mp4 && e->file->kind != output_kind::replaced) {
        std::fprintf(stderr,
                     "blobule-headless: --video %s: an .mp4 video goes to a file that it replaces, "
                     "not a pipe, a device or the standard output\n",
                     e->path);
        return false;
    }
    return true;
}

// Every target found, checked and told apart from the others before anything is made, then
// every file made: a bad path fails before the run, not after it.
bool output_table_ready(output_table* table, const args* a) {
    if (!output_table_find(*table))
        return false;
    const output_entry& movie = (*table)[video_output];
    if (movie.file != nullptr && !video_target_fits(&movie, a->freq)) {
        output_table_abandon(*table);
        return false;
    }
    return output_table_open(*table);
}

// The per-frame outputs on the table's files; the encoder, when a video is asked for, starts
// now, writing the video's file. False, with the message given, if it cannot start.
bool outputs_prepare(outputs* out, video* v, const output_table* table, const args* a) {
    const output_entry& stats = (*table)[stats_output];
    *out = outputs{stats.file, nullptr, isatty(STDERR_FILENO) == 1, 0, 0, {}, {}};
    const output_entry& movie = (*table)[video_output];
    if (movie.file == nullptr)
        return true;
    if (!video_start(v, movie.path, movie.file, a->width, a->height, a->freq,
                     video_limits_default)) {
        outputs_report(out, v->message);
        return false;
    }
    out->video = v;
    return true;
}

// The run: the world built, its frames run with the outputs written on the display side, and
// the world and its last picture kept for the outputs written after it.

double seconds_since(timespec t0) {
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// What the run does on the display side of each frame, besides the frame itself: the figures
// taken while the workers still wait, since their next frame starts their counts again; the
// outputs of the complete picture, which stays so until the workers' next frame has been drawn;
// and the trace, written while the workers run their next phases. The run ends early once the
// figures could not be written.
struct frame_outputs {
    outputs* out;
    output_entry* movie;
    trace* t;
    frame_stats stats;
    bool written;
};

// A failed video's file goes at once, and with it the disk space it took: a disk that the
// video filled still takes the other outputs.
void video_failed_abandon(outputs* out, output_entry* movie) {
    if (out->video != nullptr && out->video->failed && movie->file != nullptr) {
        output_entry_abandon(movie);
        out->video->file = nullptr;
    }
}

bool figures_taken(void* context, display_side* d, int64_t) {
    auto* f = static_cast<frame_outputs*>(context);
    if (f->out->stats != nullptr)
        frame_stats_collect(d, &f->stats);
    return !f->written;
}

void figures_written(void* context, display_side* d, int64_t) {
    auto* f = static_cast<frame_outputs*>(context);
    if (f->written)
        f->written = outputs_frame(f->out, f->out->stats != nullptr ? &f->stats : nullptr, d->g);
    video_failed_abandon(f->out, f->movie);
    if (f->t != nullptr)
        trace_write_pending(f->t);
}

// A track for every thread, started in the trace's file before any thread runs a frame.
trace* trace_begin(const options* o, output_file* file, world* w) {
    trace* t = trace_alloc(thread_plan_threads_nb(&w->plan));
    if (t == nullptr)
        return nullptr;
    trace_tracks_attach(t, w);
    std::string name = "blobule-headless";
    for (const char* arg : o->positional)
        name = name + " " + arg;
    trace_start(t, file->file, name.c_str());
    return t;
}

// What a run made, to be released once the outputs are written.
struct world_run_made {
    worker* workers;
    graphics* g;
};

// Builds the world and runs its frames, ending the per-frame outputs (the progress line, the
// video); 0 with the results filled in, or 1 with the message given when the picture or the
// trace find no memory.
int world_run(const options* o, const args* a, output_table* table, outputs* out,
              world_run_made* made, run_results* results, double* seconds) {
    uint32_t seed = a->seed;
    worker* workers =
        workers_init(a->workers, a->width, a->height, &seed, a->freq, a->cells, a->initial_food,
                     a->prob_change_dir, a->prob_resurrection, a->prob_new_food);
    graphics* g = graphics_offscreen_init(a->width, a->height);
    *made = {workers, g};
    if (g == nullptr) {
        std::fputs("blobule-headless: no memory for the picture\n", stderr);
        outputs_end(out);
        return 1;
    }
    output_file* timeline = (*table)[trace_output].file;
    trace* t = timeline != nullptr ? trace_begin(o, timeline, workers[0].world) : nullptr;
    if (timeline != nullptr && t == nullptr) {
        std::fputs("blobule-headless: no memory for the trace\n", stderr);
        outputs_end(out);
        return 1;
    }
    run r;
    run_start(&r, workers, g, o->frames);
    outputs_begin(out, o->frames);
    frame_outputs per_frame{out, &(*table)[video_output], t, {}, true};
    const frame_hooks hooks{&per_frame, nullptr, figures_taken, figures_written};
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    run_frames(&r, &hooks);
    *seconds = seconds_since(t0);
    run_join(&r);
    if (o->frames == 0) {
        board_draw(g, workers[0].board);
        outputs_still(out, g);
    }
    int trace_error = 0;
    if (t != nullptr) {
        trace_finish(t);
        trace_error = t->error;
        trace_free(t);
    }
    outputs_end(out);
    video_failed_abandon(out, &(*table)[video_output]);
    *results = {workers, g, o->frames, per_frame.written, trace_error};
    return 0;
}

void world_run_free(world_run_made* made) {
    if (made->g != nullptr)
        graphics_offscreen_free(made->g);
    workers_free(made->workers);
}

// The results: every output completed, and the line on stdout.

// The standard output complete: flushed, and closed once through a copy of its descriptor, which
// is where a file system that defers its errors reports them.
bool stdout_settle() {
    if (!output_stream_flush(stdout))
        return false;
    const int copy = dup(STDOUT_FILENO);
    return copy < 0 || close(copy) == 0;
}

// What could not be written first, and why; what is null when everything was.
struct results_failure {
    const char* what;
    int error;
};

constexpr const char* standard_output_name = "the standard output";

// The outputs written during the run completed, then the line, which is the run's result (an
// output on the standard output takes its place there), then the outputs written from the
// world the run left; the first failure, which stops the rest.
results_failure results_write(output_table* table, const run_results* r, double seconds) {
    if (const output_entry* e = output_table_finish(*table, true, r))
        return {e->path, e->file->error};
    if (!output_table_takes_stdout(*table)) {
        std::printf("%" PRId64 " frames in %.6f s: %.3f frames/s\n", r->frames, seconds,
                    r->frames == 0 ? 0.0 : static_cast<double>(r->frames) / seconds);
        if (!output_stream_flush(stdout))
            return {standard_output_name, errno};
    }
    if (const output_entry* e = output_table_finish(*table, false, r))
        return {e->path, e->file->error};
    if (!stdout_settle())
        return {standard_output_name, errno};
    return {nullptr, 0};
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const int status = options_parse(&o, argc, argv); status != 0)
        return status;
    args a;
    if (const int status =
            args_read(&a, static_cast<int>(o.positional.size()), o.positional.data());
        status != 0)
        return status;
    output_files_guard();
    output_table table = output_table_named(&o);
    if (!output_table_ready(&table, &a))
        return output_failed_status;
    outputs out;
    video v;
    if (!outputs_prepare(&out, &v, &table, &a)) {
        output_table_abandon(table);
        return output_failed_status;
    }
    world_run_made made;
    run_results results;
    double seconds = 0;
    if (const int status = world_run(&o, &a, &table, &out, &made, &results, &seconds);
        status != 0) {
        world_run_free(&made);
        output_table_abandon(table);
        return status;
    }
    const results_failure failed = results_write(&table, &results, seconds);
    world_run_free(&made);
    if (failed.what != nullptr) {
        output_failure_report(failed.what, failed.error);
        output_table_abandon(table);
        return output_failed_status;
    }
    int status = 0;
    // A failed video, gone already, leaves its target as it was; the files of the frames that
    // ran are still complete, and replace theirs.
    if (out.video != nullptr && out.video->failed)
        status = output_failed_status;
    if (!output_table_commit(table))
        status = output_failed_status;
    // Settled before the commit: nothing is left to fail here.
    std::fclose(stdout);
    return status;
}

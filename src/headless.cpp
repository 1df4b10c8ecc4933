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
#include "file_identity.h"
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

// The output files the options name: each is found and opened before the run, and the targets
// are replaced only once the run and every output are complete.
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
    bool by_child;     // the encoder writes it
    output_file* file;
};

using output_table = std::array<output, outputs_nb>;

output_table output_table_named(const options* o) {
    return {{{"--state", o->state_path, false, nullptr},
             {"--ppm", o->ppm_path, false, nullptr},
             {"--stats", o->stats_path, false, nullptr},
             {"--video", o->video_path, true, nullptr},
             {"--trace", o->trace_path, false, nullptr}}};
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

// Whether the video can be written to f at freq frames per second, its message given if not.
bool video_target_fits(const output* o, int32_t freq) {
    const video_format format = video_format_of(o->path);
    if (freq > video_freq_max(format)) {
        std::fprintf(stderr,
                     "blobule-headless: --video %s: a %s video keeps at most %" PRId32
                     " frames/s apart, not freq %" PRId32 "\n",
                     o->path, format == video_format::mkv ? ".mkv" : ".mp4", video_freq_max(format),
                     freq);
        return false;
    }
    // The MP4 index is written last, at the start of the file: the encoder seeks back for it.
    if (format == video_format::mp4 && o->file->kind != output_kind::replaced) {
        std::fprintf(stderr,
                     "blobule-headless: --video %s: an .mp4 video goes to a file that it replaces, "
                     "not a pipe, a device or the standard output\n",
                     o->path);
        return false;
    }
    return true;
}

// Every target found, checked and told apart from the others before anything is made, then
// every file made: a bad path fails before the run, not after it.
bool output_table_open(output_table* table, const args* a) {
    std::string why;
    for (output& o : *table) {
        if (o.path == nullptr)
            continue;
        o.file = output_file_find(o.path, &why);
        if (o.file == nullptr) {
            std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", o.path, why.c_str());
            output_table_abandon(table);
            return false;
        }
    }
    for (size_t i = 0; i < table->size(); i++)
        for (size_t j = i + 1; j < table->size(); j++) {
            const output &p = (*table)[i], &q = (*table)[j];
            if (p.file == nullptr || q.file == nullptr || !output_files_same(p.file, q.file))
                continue;
            std::fprintf(stderr, "blobule-headless: %s %s and %s %s name the same file\n", p.option,
                         p.path, q.option, q.path);
            output_table_abandon(table);
            return false;
        }
    const output& movie = (*table)[video_output];
    if (movie.file != nullptr && !video_target_fits(&movie, a->freq)) {
        output_table_abandon(table);
        return false;
    }
    for (output& o : *table)
        if (o.file != nullptr && !output_file_open(o.file, o.by_child, &why)) {
            std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", o.path, why.c_str());
            output_table_abandon(table);
            return false;
        }
    return true;
}

// Whether one of the outputs goes to the standard output, which then carries it alone.
bool output_table_takes_stdout(const output_table* table) {
    for (const output& o : *table)
        if (o.file != nullptr && o.file->kind == output_kind::standard_output)
            return true;
    return false;
}

// Every output complete, or none replaced.
int output_table_commit(output_table* table) {
    std::array<output_file*, outputs_nb> files;
    std::array<const output*, outputs_nb> named;
    size_t files_nb = 0;
    for (output& o : *table)
        if (o.file != nullptr) {
            named[files_nb] = &o;
            files[files_nb++] = o.file;
            o.file = nullptr;
        }
    size_t failed = 0;
    if (!output_files_commit(files.data(), files_nb, &failed)) {
        write_failed(named[failed]->path, errno);
        return output_failed_status;
    }
    return 0;
}

// The per-frame outputs on the table's files; the encoder, when a video is asked for, starts
// now, writing the video's file. False, with the message given, if it cannot start.
bool outputs_prepare(outputs* out, video* v, const output_table* table, const args* a) {
    const output& stats = (*table)[stats_output];
    *out = outputs{stats.file, nullptr, isatty(STDERR_FILENO) == 1, 0, 0, {}, {}};
    const output& movie = (*table)[video_output];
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
    trace* t;
    frame_stats stats;
    bool written;
};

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
    if (f->t != nullptr)
        trace_write_pending(f->t);
}

// A track for every thread, started in the trace's file before any thread runs a frame; null
// when no trace is asked for.
trace* trace_begin(const options* o, const output_table* table, world* w) {
    const output& file = (*table)[trace_output];
    if (file.file == nullptr)
        return nullptr;
    trace* t = trace_alloc(thread_plan_threads_nb(&w->plan));
    if (t == nullptr)
        return nullptr;
    trace_tracks_attach(t, w);
    std::string name = "blobule-headless";
    for (const char* arg : o->positional)
        name = name + " " + arg;
    trace_start(t, file.file->file, name.c_str());
    return t;
}

// The standard output complete: flushed, and closed once through a copy of its descriptor, which
// is where a file system that defers its errors reports them.
bool stdout_settle() {
    if (!output_stream_flush(stdout))
        return false;
    const int copy = dup(STDOUT_FILENO);
    return copy < 0 || close(copy) == 0;
}

// 0 when the run, its line and the files written after it are complete, whatever became of the
// video (out->video says); otherwise the failure is reported.
int world_run(const options* o, const args* a, const output_table* table, outputs* out) {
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
    trace* t = trace_begin(o, table, workers[0].world);
    if (t == nullptr && (*table)[trace_output].file != nullptr) {
        std::fputs("blobule-headless: no memory for the trace\n", stderr);
        outputs_end(out);
        graphics_offscreen_free(g);
        workers_free(workers);
        return 1;
    }
    run r;
    run_start(&r, workers, g, o->frames);
    outputs_begin(out, o->frames);
    frame_outputs per_frame{out, t, {}, true};
    const frame_hooks hooks{&per_frame, nullptr, figures_taken, figures_written};
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    run_frames(&r, &hooks);
    const double seconds = seconds_since(t0);
    run_join(&r);
    const bool figures_done = per_frame.written;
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
    // The encoder has finished its file, or failed, before anything is replaced.
    outputs_end(out);

    // Written in the order they were made, each checked at once, so that the first failure is
    // the one reported, with its own file.
    const output& stats = (*table)[stats_output];
    const output& state = (*table)[state_output];
    const output& ppm = (*table)[ppm_output];
    const output& timeline = (*table)[trace_output];
    const output* failed = nullptr;
    int failed_error = 0;
    if (stats.file != nullptr && !(figures_done && output_file_flush(stats.file)))
        failed = &stats;
    if (failed == nullptr && timeline.file != nullptr &&
        (trace_error != 0 || !output_file_flush(timeline.file))) {
        failed = &timeline;
        failed_error = trace_error;
    }
    // The line is the run's result: failing to deliver it fails the run. An output on the
    // standard output takes its place there.
    bool printed = true;
    int error = 0;
    if (failed == nullptr && !output_table_takes_stdout(table)) {
        std::printf("%" PRId64 " frames in %.6f s: %.3f frames/s\n", o->frames, seconds,
                    o->frames == 0 ? 0.0 : static_cast<double>(o->frames) / seconds);
        printed = output_stream_flush(stdout);
        error = errno;
    }
    if (failed == nullptr && printed && state.file != nullptr &&
        !state_write(state.file, workers, o->frames))
        failed = &state;
    if (failed == nullptr && printed && ppm.file != nullptr && !ppm_write(ppm.file, g))
        failed = &ppm;
    if (failed == nullptr && printed && !stdout_settle()) {
        printed = false;
        error = errno;
    }
    graphics_offscreen_free(g);
    workers_free(workers);
    if (failed != nullptr) {
        write_failed(failed->path, failed_error != 0 ? failed_error : failed->file->error);
        return output_failed_status;
    }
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
    args a;
    if (const int status =
            args_read(&a, static_cast<int>(o.positional.size()), o.positional.data());
        status != 0)
        return status;
    output_files_guard();
    output_table table = output_table_named(&o);
    if (!output_table_open(&table, &a))
        return output_failed_status;
    outputs out;
    video v;
    if (!outputs_prepare(&out, &v, &table, &a)) {
        output_table_abandon(&table);
        return output_failed_status;
    }
    int status = world_run(&o, &a, &table, &out);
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
    // Settled before the commit: nothing is left to fail here.
    std::fclose(stdout);
    return status;
}

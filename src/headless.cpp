// blobule-headless: runs a fixed number of frames without a window, for recording a run, for
// tests and for benchmarks. The display side of each frame is the window program's, without
// the sleep and the presentation.
//
//   blobule-headless [--frames N] [--state FILE] [--ppm FILE] [--stats FILE] [--video FILE]
//                    [--trace FILE] [--save FILE [--save-every K]] [--threads N]
//                    <the ten arguments of blobule>
//   blobule-headless [options] [--width N] ... [--cells N]   (the world by name)
//   blobule-headless --resume FILE [--reseed S] [options] [<the ten arguments, as saved>]

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arg_table.h"
#include "display.h"
#include "figure_table.h"
#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "monotonic.h"
#include "output_file.h"
#include "outputs.h"
#include "run.h"
#include "saved_world.h"
#include "startup.h"
#include "state_format.h"
#include "trace.h"
#include "video.h"

using namespace blobule;

namespace {

constexpr int bad_option_status = startup_bad_option_status;
// A file or the standard output that could not be written.
constexpr int output_failed_status = 2;

struct options {
    int64_t frames = 100;
    const char* state_path = nullptr;
    const char* ppm_path = nullptr;
    const char* stats_path = nullptr;
    const char* video_path = nullptr;
    const char* trace_path = nullptr;
    const char* save_path = nullptr;
    int64_t save_every = 0;  // 0: only after the last frame
    bool reseeded = false;
    uint32_t reseed = 0;
    const char* threads_text = nullptr;
    int32_t threads = 0;  // 0: the team follows the cores
    bool describe = false;
    bool figures_listed = false;
    startup start;  // the world, and --resume
};

// A whole number from 0 to most.
bool whole_parse(const char* text, uint64_t most, uint64_t* value) {
    if (*text == '\0')
        return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; p++) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (digit > 9 || v > (most - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The numbers the options take, each from lo to hi; false with the message given otherwise.
bool number_read(const char* option, const char* text, uint64_t lo, uint64_t hi, uint64_t* value) {
    if (whole_parse(text, hi, value) && *value >= lo)
        return true;
    std::fprintf(stderr,
                 "blobule-headless: %s takes a whole number from %" PRIu64 " to %" PRIu64
                 ", not %s\n",
                 option, lo, hi, text);
    return false;
}

bool frames_read(void* o, const char* text) {
    uint64_t v = 0;
    const bool ok = number_read("--frames", text, 0, INT64_MAX, &v);
    static_cast<options*>(o)->frames = static_cast<int64_t>(v);
    return ok;
}

bool save_every_read(void* o, const char* text) {
    uint64_t v = 0;
    const bool ok = number_read("--save-every", text, 1, INT64_MAX, &v);
    static_cast<options*>(o)->save_every = static_cast<int64_t>(v);
    return ok;
}

bool reseed_read(void* o, const char* text) {
    auto* to = static_cast<options*>(o);
    uint64_t v = 0;
    const bool ok = number_read("--reseed", text, 0, UINT32_MAX, &v);
    to->reseed = static_cast<uint32_t>(v);
    to->reseeded = true;
    return ok;
}

// Read once the world's workers are known (threads_check).
bool threads_read(void* o, const char* text) {
    static_cast<options*>(o)->threads_text = text;
    return true;
}

// --threads, from 1 to the threads that the world keeps; false, with the message given, otherwise.
bool threads_check(options* o, const args* a) {
    if (o->threads_text == nullptr)
        return true;
    const int32_t most = run_threads_most(a->workers);
    uint64_t v = 0;
    if (whole_parse(o->threads_text, INT32_MAX, &v) && v >= 1 && v <= static_cast<uint64_t>(most)) {
        o->threads = static_cast<int32_t>(v);
        return true;
    }
    std::fprintf(stderr,
                 "blobule-headless: --threads takes a whole number from 1 to %d, the threads "
                 "that a world of %d workers keeps on this machine, not %s\n",
                 most, a->workers, o->threads_text);
    return false;
}

bool describe_read(void* o, const char*) {
    static_cast<options*>(o)->describe = true;
    return true;
}

bool figures_read(void* o, const char*) {
    static_cast<options*>(o)->figures_listed = true;
    return true;
}

// The path options, each a file's name kept as it is.
template <const char* options::*path>
bool path_read(void* o, const char* text) {
    static_cast<options*>(o)->*path = text;
    return true;
}

constexpr program_option own_options[] = {
    {"--frames", "N", "run N frames, 0 to 9223372036854775807 (default 100)", frames_read},
    {"--state", "FILE", "after the last frame, write the world as text",
     path_read<&options::state_path>},
    {"--ppm", "FILE", "write the picture of the last frame as a binary PPM",
     path_read<&options::ppm_path>},
    {"--stats", "FILE", "write a CSV row of figures for every frame",
     path_read<&options::stats_path>},
    {"--video", "FILE", "encode every frame with ffmpeg into FILE, .mp4 or .mkv",
     path_read<&options::video_path>},
    {"--trace", "FILE", "write a timeline of every thread's steps and waits (trace-event JSON)",
     path_read<&options::trace_path>},
    {"--save", "FILE", "after the last frame, write the world as a saved world",
     path_read<&options::save_path>},
    {"--save-every", "K", "with --save, replace FILE too whenever the frames are a multiple of K",
     save_every_read},
    {"--reseed", "S", "with --resume, a branch: the workers' generators start from S", reseed_read},
    {"--threads", "N", "every frame on N threads, from 1 to those the world keeps", threads_read},
    {"--describe", nullptr,
     "with --resume, print the saved world's ten arguments and its frames, and end", describe_read},
    {"--figures", nullptr, "print the columns of --stats and what each holds, a line each, and end",
     figures_read},
};

constexpr program_text headless_text = {
    "blobule-headless",
    "Runs the world of blobule for a number of frames without a window, as fast as it can, and\n"
    "prints one line: the frames, the seconds and the frames per second.",
    "[--reseed S] ",
    own_options,
    std::size(own_options),
    "blobule-headless --frames 500 --stats run.csv --seed 3 --prob_resurrection 0.2",
};

// What an option needs beside it: false, with the message given, when it stands alone.
bool option_needs(const char* option, bool given, const char* needed, bool there) {
    if (!given || there)
        return true;
    std::fprintf(stderr, "blobule-headless: %s needs %s\n", option, needed);
    return false;
}

// The options, wherever they stand; true to go on, or false with the status to end with (0
// after --help) and its message given.
bool options_parse(options* o, int argc, char** argv, int* status) {
    if (!startup_options_read(&o->start, &headless_text, o, argc, argv, status))
        return false;
    *status = bad_option_status;
    // A script asks for the columns alone; anything beside would go unread without a word.
    if (o->figures_listed && argc > 2) {
        std::fprintf(stderr, "blobule-headless: --figures takes nothing beside it\n");
        return false;
    }
    if (!option_needs("--save-every", o->save_every != 0, "--save FILE", o->save_path != nullptr) ||
        !option_needs("--reseed", o->reseeded, "--resume FILE", o->start.resume_path != nullptr) ||
        !option_needs("--describe", o->describe, "--resume FILE", o->start.resume_path != nullptr))
        return false;
    // Those would be left unwritten without a word.
    const char* const paths[] = {o->state_path, o->ppm_path,   o->stats_path,
                                 o->video_path, o->trace_path, o->save_path};
    for (const char* path : paths)
        if (o->describe && path != nullptr) {
            std::fprintf(stderr, "blobule-headless: --describe writes no file, not %s\n", path);
            return false;
        }
    if (o->video_path != nullptr && video_format_of(o->video_path) == video_format::none) {
        std::fprintf(stderr, "blobule-headless: --video takes a .mp4 or .mkv file, not %s\n",
                     o->video_path);
        return false;
    }
    *status = 0;
    return true;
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
    save_output,
    outputs_nb
};

using output_table = std::array<output_entry, outputs_nb>;

}  // namespace

// What the run leaves for the outputs written once it is over.
struct blobule::run_results {
    const world* w;
    const graphics* g;
    int64_t frames;     // run by this run
    bool figures_done;  // every row of figures written
    bool saves_done;    // every checkpoint put in place
    int trace_error;    // why the trace's first write failed, or 0
};

namespace {

// The frames since set-up, those before a resume included.
bool state_finish(output_file* f, const run_results* r) {
    return state_write(f, r->w, r->w->frames_done);
}

bool save_finish(output_file* f, const run_results* r) {
    return saved_world_write(f, r->w);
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
             {"--trace", o->trace_path, false, true, trace_finish_file, nullptr},
             {"--save", o->save_path, false, false, save_finish, nullptr}}};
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

// Every target found, checked and told apart from the others and from the saved world resumed
// (null when none is) before anything is made, then every file made: a bad path fails before
// the run, not after it.
bool output_table_ready(output_table* table, const options* o, const args* a,
                        const struct stat* resumed_from) {
    if (!output_table_find(*table))
        return false;
    if (resumed_from != nullptr &&
        !output_table_apart_from(*table, "--resume", o->start.resume_path, *resumed_from,
                                 &(*table)[save_output])) {
        output_table_abandon(*table);
        return false;
    }
    const output_entry& movie = (*table)[video_output];
    if (movie.file != nullptr && !video_target_fits(&movie, a->freq)) {
        output_table_abandon(*table);
        return false;
    }
    // Each checkpoint takes the place of the last: a pipe or a device would get them one after
    // the other.
    const output_entry& save = (*table)[save_output];
    if (o->save_every != 0 && save.file != nullptr && save.file->kind != output_kind::replaced) {
        std::fprintf(stderr,
                     "blobule-headless: --save-every: --save %s goes to a file that it replaces, "
                     "not a pipe, a device or the standard output\n",
                     save.path);
        output_table_abandon(*table);
        return false;
    }
    return output_table_open(*table);
}

// The per-frame outputs on the table's files; the encoder, when a video is asked for, starts
// now, writing the video's file. False, with the message given, if it cannot start.
bool outputs_prepare(outputs* out, video* v, const output_table* table, const args* a) {
    const output_entry& stats = (*table)[stats_output];
    *out = outputs{stats.file, nullptr, isatty(STDERR_FILENO) == 1, 0, 0, 0, 0, 0};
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

// The checkpoints of a run: the saved world replaced whenever the frames since set-up are a
// multiple of every, but after the run's last frame, whose save is committed with the other
// outputs.
struct checkpoints {
    output_file* save;  // null when none is asked for
    int64_t every;
    int64_t frames_last;  // the frame count of the world after the run's last frame
    std::vector<uint8_t> bytes;
    bool due;     // bytes hold this frame's world, to be put in place
    bool failed;  // one could not be: the run need not go on
};

// What the run does on the display side of each frame, besides the frame itself: the figures
// taken, and a checkpoint's world encoded, while the workers still wait, since their next frame
// starts their counts again and changes the world; the outputs of the complete picture, which
// stays so until the workers' next frame has been drawn, the trace and the checkpoint's file,
// written while the workers run their next phases. The run ends early once the figures or a
// checkpoint could not be written.
struct frame_outputs {
    outputs* out;
    output_entry* movie;
    trace* t;
    frame_stats stats;
    bool written;
    checkpoints* saves;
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
    checkpoints* c = f->saves;
    // The frame under way is complete here, and counted in frames_done after D5.
    const int64_t frames = d->world->frames_done + 1;
    if (c->save != nullptr && frames < c->frames_last && frames % c->every == 0) {
        c->due = saved_world_encode(d->world, frames, &c->bytes);
        if (!c->due)
            c->failed = !output_file_fail(c->save, ENOMEM);
    }
    return !f->written || c->failed;
}

void figures_written(void* context, display_side* d, int64_t) {
    auto* f = static_cast<frame_outputs*>(context);
    if (f->written)
        f->written = outputs_frame(f->out, f->out->stats != nullptr ? &f->stats : nullptr, d->g);
    video_failed_abandon(f->out, f->movie);
    if (f->t != nullptr)
        trace_write_pending(f->t);
    checkpoints* c = f->saves;
    if (c->due)
        c->failed = !(output_file_write(c->save, c->bytes.data(), c->bytes.size()) &&
                      output_file_checkpoint(c->save));
    c->due = false;
}

// A track for every thread, started in the trace's file before any thread runs a frame.
trace* trace_begin(const options* o, output_file* file, world* w) {
    trace* t = trace_alloc(w->threads_nb);
    if (t == nullptr)
        return nullptr;
    trace_tracks_attach(t, w);
    std::string name = "blobule-headless";
    if (o->start.resume_path != nullptr)
        name = name + " --resume " + o->start.resume_path;
    for (const char* arg : o->start.world_words)
        name = name + " " + arg;
    trace_start(t, file->file, name.c_str());
    return t;
}

// What a run made, to be released once the outputs are written.
struct world_run_made {
    world* w;
    graphics* g;
};

// The world of a: as set up, or as resumed, which is then released.
world* world_build(const args* a, saved_world* resumed) {
    if (resumed == nullptr)
        return world_create(a);
    world* w = saved_world_build(resumed);
    *resumed = saved_world{};
    return w;
}

// Builds the world and runs its frames, ending the per-frame outputs (the progress line, the
// video); 0 with the results filled in, or 1 with the message given when the picture or the
// trace find no memory.
int world_run(const options* o, const args* a, saved_world* resumed, output_table* table,
              outputs* out, world_run_made* made, run_results* results, double* seconds) {
    world* w = world_build(a, resumed);
    const int64_t frames_before = w->frames_done;
    graphics* g = graphics_offscreen_init(a->width, a->height);
    *made = {w, g};
    if (g == nullptr) {
        std::fputs("blobule-headless: no memory for the picture\n", stderr);
        outputs_end(out);
        return 1;
    }
    output_file* timeline = (*table)[trace_output].file;
    trace* t = timeline != nullptr ? trace_begin(o, timeline, w) : nullptr;
    if (timeline != nullptr && t == nullptr) {
        std::fputs("blobule-headless: no memory for the trace\n", stderr);
        outputs_end(out);
        return 1;
    }
    if (o->threads != 0)
        run_threads_fix(w, o->threads);
    run r;
    run_start(&r, w, g, o->frames);
    outputs_begin(out, o->frames, frames_before);
    checkpoints saves{o->save_every != 0 ? (*table)[save_output].file : nullptr,
                      o->save_every,
                      frames_before + o->frames,
                      {},
                      false,
                      false};
    frame_outputs per_frame{out, &(*table)[video_output], t, {}, true, &saves};
    const frame_hooks hooks{&per_frame, nullptr, figures_taken, figures_written};
    const int64_t start_ns = monotonic_ns();
    run_frames(&r, &hooks);
    *seconds = static_cast<double>(monotonic_ns() - start_ns) * 1e-9;
    run_join(&r);
    if (o->frames == 0) {
        board_draw(g, w->board);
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
    *results = {w, g, o->frames, per_frame.written, !saves.failed, trace_error};
    return 0;
}

void world_run_free(world_run_made* made) {
    if (made->g != nullptr)
        graphics_offscreen_free(made->g);
    world_destroy(made->w);
}

// The results: every output completed, and the line on stdout.

// The standard output complete: flushed, and closed once through a copy of its descriptor, which
// is where a file system that defers its errors reports them.
bool stdout_complete() {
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
    // A checkpoint that failed ended the run: the run is not complete.
    if (const output_entry& save = (*table)[save_output]; !r->saves_done)
        return {save.path, save.file->error};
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
    if (!stdout_complete())
        return {standard_output_name, errno};
    return {nullptr, 0};
}

// The saved world's ten arguments on one line, as a command line gives them by position, each
// value reading back as the very number saved; then the frames it has run. A script learns a
// saved world from these without reading its bytes.
int world_describe(const saved_world* s) {
    const args& a = s->arguments;
    char text[160];
    int n = std::snprintf(text, sizeof text, "%" PRId32 " %" PRId32 " %" PRIu32, a.width, a.height,
                          a.seed);
    std::string line(text, static_cast<size_t>(n));
    for (const double p :
         {a.initial_food, a.prob_change_dir, a.prob_resurrection, a.prob_new_food}) {
        text[0] = ' ';
        const std::to_chars_result r = std::to_chars(text + 1, text + sizeof text, p);
        line.append(text, r.ptr);
    }
    n = std::snprintf(text, sizeof text, " %" PRId32 " %" PRId32 " %" PRId32 "\n%" PRId64 "\n",
                      a.freq, a.workers, a.cells, s->frames);
    line.append(text, static_cast<size_t>(n));
    if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "blobule-headless: --describe: the standard output: %s\n",
                 std::strerror(errno));
    return output_failed_status;
}

// --figures: 0, or the message given and the status.
int figures_list() {
    const std::string text = figures_listing();
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return 0;
    std::fprintf(stderr, "blobule-headless: --figures: the standard output: %s\n",
                 std::strerror(errno));
    return output_failed_status;
}

// A resumed world that counts its frames on from the saved ones, and branches when asked;
// 0, or the message given and the status.
int world_resume_check(const options* o, saved_world* s) {
    if (s->frames > INT64_MAX - o->frames) {
        std::fprintf(stderr,
                     "blobule-headless: --resume %s: its world has run %" PRId64
                     " frames, and %" PRId64 " more would count past %" PRId64 "\n",
                     o->start.resume_path, s->frames, o->frames, INT64_MAX);
        return bad_option_status;
    }
    if (o->reseeded)
        saved_world_reseed(s, o->reseed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (int status = 0; !options_parse(&o, argc, argv, &status))
        return status;
    if (o.figures_listed)
        return figures_list();
    args a;
    saved_world resumed;
    struct stat resumed_from;
    const bool resuming = o.start.resume_path != nullptr;
    if (const int status =
            startup_world_read(&o.start, &headless_text, &a, &resumed, &resumed_from);
        status != 0)
        return status;
    if (o.describe)
        return world_describe(&resumed);
    if (resuming)
        if (const int status = world_resume_check(&o, &resumed); status != 0)
            return status;
    if (!threads_check(&o, &a))
        return bad_option_status;
    output_files_guard();
    output_table table = output_table_named(&o);
    if (!output_table_ready(&table, &o, &a, resuming ? &resumed_from : nullptr))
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
    if (const int status = world_run(&o, &a, resuming ? &resumed : nullptr, &table, &out, &made,
                                     &results, &seconds);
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

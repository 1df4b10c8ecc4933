/*
 * Holds the state of an interactive session around one world and acts on it: reading options,
 * building and freeing the world, handling key actions, tinting, timing and saving. Options are
 * parsed first; the thread count is checked later, once the arguments give the number of workers;
 * then explore_init sets the state and explore_world_build puts a world in it. Actions either
 * change the state at once or set a pending mark for the caller's loop. The functions that read
 * the board take no lock, so they need the world to be standing still. Both kinds of save go
 * through one routine that looks for a free name.
 */
#include "explore.h"
#include "monotonic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "arg_table.h"
#include "barrier.h"
#include "display.h"
#include "fatal.h"
#include "food.h"
#include "inspect.h"
#include "output_file.h"
#include "picture_png.h"
#include "run.h"

namespace blobule {

namespace {

// A folder the explorer can make its files in; else the message, and false.
bool save_dir_usable(const char* dir) {
    struct stat s;
    int error = 0;
    // The checks run from the general to the particular, so the message names the first real
    // cause. Making a file in a folder takes both write and search permission on it, hence W_OK
    // and X_OK together.
    if (stat(dir, &s) != 0)
        error = errno;
    else if (!S_ISDIR(s.st_mode))
        error = ENOTDIR;
    else if (access(dir, W_OK | X_OK) != 0)
        error = errno;
    if (error == 0)
        return true;
    std::fprintf(stderr, "blobule-explore: --save-dir %s: %s\n", dir, std::strerror(error));
    return false;
}

// Committed as blobule-headless commits its outputs; the explorer goes on, and a signal that
// came meanwhile then ends it.
bool explore_commit(output_file* f, std::string* why) {
    // With a single file in the list, the index of the one that failed tells nothing and is
    // dropped.
    size_t failed = 0;
    return output_files_commit(&f, 1, &failed, why);
}

}  // namespace

namespace {

// The readers in own_options get the explore_options as a bare pointer, the one
// explore_options_parse hands to startup_options_read; the two must agree on the type, since the
// cast checks nothing.
bool paused_read(void* o, const char*) {
    static_cast<explore_options*>(o)->paused = true;
    return true;
}

// Only noted here: explore_options_parse checks the folder once all options are read, so the
// default is checked too, and of several only the one that stands.
bool save_dir_read(void* o, const char* dir) {
    static_cast<explore_options*>(o)->save_dir = dir;
    return true;
}

bool record_format_read(void* o, const char* text) {
    const video_format format = record_format_of(text);
    if (format == video_format::none) {
        std::fprintf(stderr, "blobule-explore: --record-format takes mp4 or mkv, not %s\n", text);
        return false;
    }
    static_cast<explore_options*>(o)->record_format = format;
    return true;
}

// Read once the world's workers are known (explore_threads_read).
bool threads_read(void* o, const char* text) {
    static_cast<explore_options*>(o)->threads_text = text;
    return true;
}

constexpr program_option own_options[] = {
    {"--paused", nullptr, "start paused, at the world as set up", paused_read},
    {"--save-dir", "DIR", "the folder that S and P write in (default the current one)",
     save_dir_read},
    {"--threads", "N", "every frame on N threads, from 2 to those the world keeps", threads_read},
    {"--record-format", "FORMAT",
     "what V records: mp4 (H.264, the default) or mkv (FFV1, lossless)", record_format_read},
};

}  // namespace

const program_text explore_text = {
    "blobule-explore",
    "Runs the world of blobule in a window of its own, to pause, step, slow down, speed up,\n"
    "zoom, inspect cells, change the probabilities and the frame rate as it runs, and save the\n"
    "world or the picture.",
    "",
    own_options,
    std::size(own_options),
    "blobule-explore --paused --save-dir out --seed 3 --prob_resurrection 0.2",
};

// True only when the program is to go on. On false, status holds what startup_options_read put
// there, or explore_bad_option_status when the folder cannot be used.
bool explore_options_parse(explore_options* o, int argc, const char* const* argv, int* status) {
    if (!startup_options_read(&o->start, &explore_text, o, argc, argv, status))
        return false;
    *status = save_dir_usable(o->save_dir) ? 0 : explore_bad_option_status;
    return *status == 0;
}

// Needs the final arguments, since the upper limit comes from the number of workers. Without the
// option, threads keeps its value; explore_world_build takes 0 as no fixed number. Returns 0 or
// the exit status.
int explore_threads_read(explore_options* o, const args* a) {
    if (o->threads_text == nullptr)
        return 0;
    const int32_t most = run_threads_most(a->workers);
    long long v = 0;
    int end = 0;
    const char* text = o->threads_text;
    // The first character must be a digit because sscanf would skip spaces and take a sign. Nine
    // digits at most keep the value within 32 bits. %n gives where the number ended: for "8x" end
    // is 1 and text[1] is 'x', so it is refused.
    if (text[0] >= '0' && text[0] <= '9' && std::strlen(text) <= 9 &&
        std::sscanf(text, "%lld%n", &v, &end) == 1 && text[end] == '\0' && v >= 2 && v <= most) {
        o->threads = static_cast<int32_t>(v);
        return 0;
    }
    std::fprintf(stderr,
                 "blobule-explore: --threads takes a whole number from 2 to %d, the threads that a "
                 "world of %d workers keeps on this machine, not %s\n",
                 most, a->workers, text);
    return explore_bad_option_status;
}

// Leaves the world null: explore_world_build must follow before anything that reads the board.
void explore_init(explore* e, const args* a, const explore_options* o) {
    e->a = *a;
    e->world = nullptr;
    e->save_dir = o->save_dir;
    e->threads = o->threads;
    e->frame = 0;
    e->paused = o->paused;
    // The frequency asked for may lie outside what the explorer paces; the rate starts at the
    // nearest limit, while the copy in e->a keeps the value as given.
    e->rate = std::clamp<double>(a->freq, explore_rate_min, explore_rate_max);
    e->overlay_shown = true;
    e->graph_shown = false;
    e->threads_shown = false;
    e->timed.rows_nb = 0;
    e->params_start = e->params = explore_params_of(a);
    e->params_changes.clear();
    e->params_shown = false;
    e->param_picked = 0;
    // -1 stands for no cell; the code tests for it as below 0, ids being indexes into the board's
    // cells.
    e->selected = -1;
    e->following = false;
    e->colours = cell_colours::own;
    e->tinted = nullptr;
    e->tint_crew = nullptr;
    e->tint_cells.clear();
    e->tint_mass_max = 0;
    e->steps_pending = 0;
    e->save_world_pending = false;
    e->save_picture_pending = false;
    e->rebuild_pending = false;
    e->record_pending = false;
    e->quit = false;
    recorder_init(&e->rec, o->record_format);
    figures_clear(&e->seen);
    e->resumed_frame = -1;
    e->notice.clear();
    e->notice_ns = 0;
    e->inspected.clear();
    e->inspected_cell = cell{};
    rewind_init(&e->rw, keyframes_budget_default());
}

// Builds from the saved world, or from e->a when from is null. The world pointer is overwritten,
// so a world already held must first go through explore_world_free.
void explore_world_build(explore* e, const saved_world* from) {
    e->world = from != nullptr ? saved_world_build(from) : world_create(&e->a);
    // The explorer's thread paces, presents and waits for keys: it runs no worker's share, so
    // that no phase waits for it.
    world* w = e->world;
    w->display_free = true;
    if (e->threads != 0)
        run_threads_fix(w, e->threads);
    // Set before the count below, which stamps its figures with e->frame. A saved world goes on
    // from its own frame number.
    e->frame = w->frames_done;
    e->resumed_frame = from != nullptr ? e->frame : -1;
    explore_params_begin(e);
    explore_tint(e);
    // A cell id chosen in an earlier world means nothing in this one; explore_inspect then clears
    // the text as well.
    e->selected = -1;
    e->following = false;
    explore_inspect(e);
    figures_clear(&e->seen);
    // The figures start with a row for the world as it stands before its first frame here, so
    // there is something to show even while paused.
    frame_stats s;
    explore_stats_count(e, &s);
    figures_add(&e->seen, &s, monotonic_ns());
    rewind_reset(e);
}

void explore_world_free(explore* e) {
    world_destroy(e->world);
    e->world = nullptr;
    // The tinted picture and its crew are made together, so one test serves for both. They are
    // sized for this world's board and cannot outlive it; the next explore_tint makes new ones.
    if (e->tinted != nullptr) {
        graphics_offscreen_free(e->tinted);
        draw_crew_free(e->tint_crew);
    }
    e->tinted = nullptr;
    e->tint_crew = nullptr;
}

// The clock's times are running totals: the copy taken here is what timing_end subtracts, so the
// two calls must enclose the frame on the same clock.
void timing_begin(timings* t, const frame_clock* clock) {
    std::copy(clock->spent_ns, clock->spent_ns + frame_steps_nb, t->begun_ns);
}

// Adds the frame's steps up into groups: steps 0 and 1 in group 0, 2 to 4 in group 1, 5 and 6 in
// group 2, 7 to 12 in group 3, and 13 left out. A step added to the clock needs its entry in the
// table: a missing last entry would be 0 and count in group 0.
void timing_end(timings* t, const frame_clock* clock, int64_t frame, int32_t threads) {
    // The steps up to the picture's strips; the wait at D5 comes after the still hook, and holds
    // the explorer's pacing besides.
    static constexpr int32_t group_of[frame_steps_nb] = {0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 3, 3, 3, -1};
    // The rows form a ring: rows_nb goes on growing past timings_kept, and the remainder picks the
    // oldest row to overwrite.
    frame_timing* row = &t->rows[t->rows_nb % timings_kept];
    row->frame = frame;
    row->threads = threads;
    std::fill(row->ms, row->ms + timing_groups_nb, 0.0f);
    for (int32_t step = 0; step < frame_steps_nb; step++)
        if (group_of[step] >= 0)
            row->ms[group_of[step]] += static_cast<float>(
                static_cast<double>(clock->spent_ns[step] - t->begun_ns[step]) / 1e6);
    t->rows_nb++;
}

int64_t timings_rows_nb(const timings* t) {
    return std::min<int64_t>(t->rows_nb, timings_kept);
}

// Row i counted from the oldest kept, for i from 0 to timings_rows_nb - 1. If timings_kept were
// 100 and rows_nb 130, row 0 would be in slot 30, the next to be overwritten, and row 99 in slot
// 29.
const frame_timing* timings_row(const timings* t, int64_t i) {
    return &t->rows[(t->rows_nb - timings_rows_nb(t) + i) % timings_kept];
}

// The golden angle keeps the hues of consecutive workers far apart without knowing how many there
// are, so a worker's colour does not depend on their number.
uint32_t worker_colour(int32_t i) {
    // HSV with full value and a saturation of 0.85, the hue stepped by the golden angle.
    const double hue = std::fmod(i * 137.50776405, 360.0) / 60.0;
    const double s = 0.85, c = s, x = c * (1 - std::fabs(std::fmod(hue, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(hue)) {
        case 0:
            r = c, g = x;
            break;
        case 1:
            r = x, g = c;
            break;
        case 2:
            g = c, b = x;
            break;
        case 3:
            g = x, b = c;
            break;
        case 4:
            r = x, b = c;
            break;
        default:
            r = c, b = x;
            break;
    }
    // Adding 1 - s lifts each channel to full value at the top and 0.15 at the bottom. Worker 0
    // has hue 0, so r is 0.85 and the others 0: the bytes are 255, 38 and 38, or 0xff2626.
    auto byte = [s](double v) { return static_cast<uint32_t>(std::lround((v + 1 - s) * 255)); };
    return byte(r) << 16 | byte(g) << 8 | byte(b);
}

uint32_t mass_colour(double share) {
    // Eleven even stops of viridis.
    static constexpr uint32_t stops[] = {0x440154, 0x482475, 0x414487, 0x355f8d, 0x2a788e, 0x21918c,
                                         0x22a884, 0x44bf70, 0x7ad151, 0xbddf26, 0xfde725};
    constexpr int last = static_cast<int>(std::size(stops)) - 1;
    const double at = std::clamp(share, 0.0, 1.0) * last;
    // Held to last - 1 so that stops[i + 1] exists: a share of 1 gives i = 9 and t = 1, exactly
    // the last stop.
    const int i = std::min(static_cast<int>(at), last - 1);
    const double t = at - i;
    uint32_t colour = 0;
    // Each channel is blended by itself. A share of 0.25 gives at = 2.5, halfway between 0x414487
    // and 0x355f8d: 0x3b528a.
    for (int shift : {16, 8, 0}) {
        const double a = (stops[i] >> shift) & 0xff, b = (stops[i + 1] >> shift) & 0xff;
        colour |= static_cast<uint32_t>(std::lround(a + (b - a) * t)) << shift;
    }
    return colour;
}

// Draws the board a second time with other cell colours, into a picture of its own; the world's
// cells are only read. Does nothing while the cells show their own colours or no world is built.
void explore_tint(explore* e) {
    if (e->colours == cell_colours::own || e->world == nullptr)
        return;
    const board* b = e->world->board;
    // Made when first asked for, at 4 bytes a pixel: most explorers never tint.
    if (e->tinted == nullptr) {
        e->tinted = graphics_offscreen_init(b->width, b->height);
        e->tint_crew = draw_crew_alloc(b, 1);
        FATAL_UNLESS("explore", "explore_tint", e->tinted != nullptr && e->tint_crew != nullptr);
        e->tint_cells.resize(static_cast<size_t>(b->cells_nb));
    }
    const int32_t workers_nb = e->world->workers_nb;
    // Starts at 1 so that the division below never has a zero divisor, even with no live cell.
    int32_t most = 1;
    for (int32_t id = 0; id < b->cells_nb; id++)
        if (b->cells[id].alive)
            most = std::max(most, b->cells[id].mass);
    e->tint_mass_max = most;
    for (int32_t id = 0; id < b->cells_nb; id++) {
        // Dead cells are copied too, since the drawing finds cells by id and the copy must have
        // the same indexes.
        cell c = b->cells[id];
        // Cells are dealt to the workers in turn, so the remainder gives the owner: with 4
        // workers, cell 10 belongs to worker 2. Masses are relative to the heaviest live cell of
        // this moment, so a cell's colour can change while its mass does not.
        c.color = e->colours == cell_colours::worker
                      ? worker_colour(id % workers_nb)
                      : mass_colour(static_cast<double>(c.mass) / most);
        e->tint_cells[static_cast<size_t>(id)] = c;
    }
    // A copy of the board record with only the cells replaced: what its other pointers lead to,
    // the food rows included, is still the world's.
    board shown = *b;
    shown.cells = e->tint_cells.data();
    board_draw_crew(e->tint_crew, e->tinted, &shown);
}

// Saving, rebuilding and recording are only marked here, not done, so an action can be taken at a
// moment when the world must not be touched. The colours are the exception: they redraw at once
// and read the board.
void explore_act(explore* e, explore_action action) {
    switch (action) {
        case explore_action::pause:
            e->paused = !e->paused;
            break;
        case explore_action::step:
            // Steps add up while paused, one frame for each press; while running they are dropped,
            // or they would be left over for the next pause.
            if (e->paused)
                e->steps_pending++;
            break;
        case explore_action::faster:
            e->rate = std::min(e->rate * 2, explore_rate_max);
            break;
        case explore_action::slower:
            e->rate = std::max(e->rate / 2, explore_rate_min);
            break;
        case explore_action::rebuild:
            e->rebuild_pending = true;
            break;
        case explore_action::save_world:
            e->save_world_pending = true;
            break;
        case explore_action::save_picture:
            e->save_picture_pending = true;
            break;
        case explore_action::overlay:
            e->overlay_shown = !e->overlay_shown;
            break;
        case explore_action::graph:
            e->graph_shown = !e->graph_shown;
            break;
        case explore_action::follow:
            e->following = e->selected >= 0 && !e->following;
            // Following starts only with a cell selected, and a second press ends it.
            break;
        case explore_action::threads:
            e->threads_shown = !e->threads_shown;
            break;
        case explore_action::params:
            e->params_shown = !e->params_shown;
            break;
        case explore_action::colours:
            // Goes round the three colourings, which relies on their values being 0, 1 and 2.
            // Tinting at once matters when paused, as no frame may come to do it.
            e->colours = static_cast<cell_colours>((static_cast<int32_t>(e->colours) + 1) % 3);
            explore_tint(e);
            break;
        case explore_action::record:
            e->record_pending = true;
            break;
        case explore_action::quit:
            e->quit = true;
            break;
    }
}

void explore_select(explore* e, int32_t x, int32_t y) {
    e->selected = cell_at(e->world->board, x, y);
    // Selecting another cell while following moves the following to it; selecting an empty place
    // ends it.
    e->following = e->following && e->selected >= 0;
    explore_inspect(e);
}

void explore_inspect(explore* e) {
    if (e->selected < 0) {
        // Only the text is cleared: inspected_cell keeps the last cell's values and means
        // something only while a cell is selected.
        e->inspected.clear();
        return;
    }
    const board* b = e->world->board;
    e->inspected = cell_describe(b, e->world->workers_nb, e->selected);
    e->inspected_cell = b->cells[e->selected];
}

void explore_notice(explore* e, const std::string& text) {
    e->notice = text;
    e->notice_ns = monotonic_ns();
    std::fprintf(stderr, "blobule-explore: %s\n", text.c_str());
}

bool explore_run_ends(const explore* e) {
    return e->paused || e->quit || e->rebuild_pending;
}

// The rate is in frames a second: 50 gives 20000 microseconds.
double explore_period_us(const explore* e) {
    return 1000000.0 / e->rate;
}

// Counts what a standing board can tell. The figures of a frame's events cannot be had from it and
// keep their initial values; explore_events_known tells when that is so for a resumed world.
void explore_stats_count(const explore* e, frame_stats* s) {
    const board* b = e->world->board;
    *s = frame_stats{};
    s->frame = e->frame;
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        if (!c->alive)
            continue;
        s->alive++;
        s->mass_total += c->mass;
        s->mass_max = std::max<int64_t>(s->mass_max, c->mass);
    }
    // Counts the places that hold food, not the amount in them.
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            s->food += food_load(b, x, y) != 0;
}

uint32_t explore_args_hash(const args* a) {
    // Hexadecimal floating point: every value exactly, whatever the locale's digits.
    char text[256];
    std::snprintf(text, sizeof text,
                  "%" PRId32 " %" PRId32 " %" PRIu32 " %a %a %a %a %" PRId32 " %" PRId32
                  " %" PRId32,
                  a->width, a->height, a->seed, a->initial_food, a->prob_change_dir,
                  a->prob_resurrection, a->prob_new_food, a->freq, a->workers, a->cells);
    // 32-bit FNV-1a, whose products wrap as unsigned arithmetic does. It goes into file names, so
    // a change to the text's format or field order would give the same world other names.
    uint32_t h = 2166136261u;
    for (const char* c = text; *c != '\0'; c++)
        h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
    return h;
}

// False for the frame a saved world was resumed at, whose figures were counted from the board
// alone. A world built from arguments has resumed_frame -1, which no frame from 0 on equals.
bool explore_events_known(const explore* e, const frame_stats* s) {
    return s->frame != e->resumed_frame;
}

// The probabilities, the initial food, the frequency and the number of cells show only through the
// hash. The first copy has no suffix: seed 3 at frame 120 ends in "-seed-3-frame-120.png", and
// copy 2 in "-seed-3-frame-120-2.png".
std::string explore_file_name(const args* a, int64_t frame, const char* extension, int32_t copy) {
    char name[160];
    char suffix[16] = "";
    if (copy > 1)
        std::snprintf(suffix, sizeof suffix, "-%" PRId32, copy);
    std::snprintf(name, sizeof name,
                  "blobule-%" PRId32 "x%" PRId32 "-w%" PRId32 "-%08" PRIx32 "-seed-%" PRIu32
                  "-frame-%" PRId64 "%s.%s",
                  a->width, a->height, a->workers, explore_args_hash(a), a->seed, frame, suffix,
                  extension);
    return name;
}

std::string explore_file_path(const explore* e, const char* extension, int32_t copy) {
    // The arguments the world goes on with, which a saved world holds.
    const args a = explore_params_args(&e->a, &e->params);
    return e->save_dir + "/" + explore_file_name(&a, e->frame, extension, copy);
}

bool explore_frame_may_run(explore* e) {
    if (e->frame < INT64_MAX)
        return true;
    // Said only when a frame was really wanted. Pausing and dropping the steps below then keeps
    // later calls silent until the user asks again.
    if (!e->paused || e->steps_pending > 0)
        explore_notice(e, "frame " + std::to_string(e->frame) +
                              " is the last the counter holds: no frame runs past it");
    e->paused = true;
    e->steps_pending = 0;
    return false;
}

namespace {

// A file of the save folder named after the world, the frame and extension, written by write as
// blobule-headless writes its outputs, under a name no file has: the first of name, name-2,
// name-3 ... that is free when the file takes it. The notice and a line on stderr say where, or
// why not.
template <typename writer_t>
bool explore_file_save(explore* e, const char* extension, writer_t write) {
    std::string path;
    for (int32_t copy = 1; copy <= explore_copies_max; copy++) {
        path = explore_file_path(e, extension, copy);
        // Taken, even by a link that leads nowhere: the commit would refuse it anyway.
        struct stat there;
        if (lstat(path.c_str(), &there) == 0)
            continue;
        std::string why;
        output_file* f = output_file_find(path.c_str(), &why);
        if (f != nullptr && !output_file_open(f, false, &why)) {
            // A file found but not opened is given up and set to null, so both failures share the
            // message below.
            output_file_abandon(f);
            f = nullptr;
        }
        if (f == nullptr) {
            explore_notice(e, "cannot write " + path + ": " + why);
            return false;
        }
        // May run again for a later name if this one is taken before the commit, so write must
        // give the same contents each time. On failure it must leave the cause in f->error.
        if (!write(f)) {
            // Read before the file is abandoned, after which f is no longer to be used.
            const int error = f->error;
            output_file_abandon(f);
            explore_notice(e, "cannot write " + path + ": " + std::strerror(error));
            return false;
        }
        // Makes the commit fail with EEXIST rather than replace a file: the look above cannot rule
        // out one made since. The errno test relies on nothing between the commit and it changing
        // errno.
        f->exclusive = true;
        if (!explore_commit(f, &why)) {
            // Taken since the look: the next name.
            if (errno == EEXIST)
                continue;
            explore_notice(e, "cannot write " + path + ": " + why);
            return false;
        }
        explore_notice(e, "wrote " + path);
        return true;
    }
    explore_notice(e, "cannot write " + path + ": that name and the " +
                          std::to_string(explore_copies_max - 1) + " before it are taken");
    return false;
}

}  // namespace

bool explore_picture_save(explore* e, const graphics* g) {
    return explore_file_save(e, "png", [g](output_file* f) { return picture_png_write(f, g); });
}

bool explore_world_save(explore* e) {
    // In a still hook the world has not counted the frame under way yet: its frame is e's.
    std::vector<uint8_t> bytes;
    // Encoded whole before any file is opened: short memory leaves no file behind, and a retry
    // under another name writes the same bytes.
    if (!saved_world_encode(e->world, e->frame, &bytes)) {
        explore_notice(e, "cannot save the world: no memory for it");
        return false;
    }
    return explore_file_save(e, "world", [&bytes](output_file* f) {
        // The flush belongs to the write, so that its failure too is reported with f->error and
        // the file abandoned before any commit.
        return output_file_write(f, bytes.data(), bytes.size()) && output_file_flush(f);
    });
}

}  // namespace blobule

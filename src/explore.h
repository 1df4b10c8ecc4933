// blobule-explore, the part that needs no window: its options, what it keeps of the run it
// explores, what each of its actions changes, and the files S and P write.
//
//   blobule-explore [--paused] [--save-dir DIR] [--threads N] <the ten arguments of blobule>
//   blobule-explore [--paused] [--save-dir DIR] [--threads N] [--width N] ... [--cells N]
//   blobule-explore [--paused] [--save-dir DIR] [--threads N] --resume FILE
//                   [<the ten arguments, as saved>]
//
// The explorer runs the world in stretches of frames, each a run of the run module whose
// display side is the explorer's own thread: a run until a key ends it while it goes, a run of
// one frame for each step while it is paused. Between runs no other thread exists, so a paused
// explorer keeps no core busy, and the world stands still as the last frame left it, for S.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "explore_params.h"
#include "figures.h"
#include "frame.h"
#include "frame_clock.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "record.h"
#include "rewind.h"
#include "saved_world.h"
#include "startup.h"

namespace blobule {

inline constexpr int explore_bad_option_status = startup_bad_option_status;
inline constexpr double explore_rate_min = 1.0;
inline constexpr double explore_rate_max = 1000.0;

struct explore_options {
    bool paused = false;
    const char* save_dir = ".";
    const char* threads_text = nullptr;              // --threads as given
    int32_t threads = 0;                             // 0: the team follows the cores
    video_format record_format = video_format::mp4;  // of V's recordings
    startup start;                                   // the world, and --resume
};

extern const program_text explore_text;

// The options, wherever they stand among the arguments; true to go on, or false with the
// status to end with: 0 after --help, or explore_bad_option_status with the message given.
bool explore_options_parse(explore_options* o, int argc, const char* const* argv, int* status);
// --threads, once the world's workers are known: from 2 (the explorer's thread runs no share, so
// a frame has another) to the threads the world keeps. 0, or the message given and
// explore_bad_option_status.
int explore_threads_read(explore_options* o, const args* a);

enum class explore_action : int32_t {
    pause,         // Space: pause, or go on
    step,          // N, Right: one frame, while paused
    faster,        // +: twice the frame rate
    slower,        // -: half of it
    rebuild,       // R: the world from its arguments, at frame 0
    save_world,    // S
    save_picture,  // P
    overlay,       // H: the overlay shown or hidden
    graph,         // G: the graph shown or hidden
    follow,        // F: the inspected cell followed, or let go
    colours,       // C: the cells' colours in the window: their own, by worker, by mass
    threads,       // T: the panel of the threads and the phases' times shown or hidden
    params,        // L: the panel of the live parameters shown or hidden
    record,        // V: a recording of the frames shown started, or stopped
    quit,          // Q, Escape, the window's close button
};

// What the window colours the cells by. Only the window's picture: a cell's color, which eating
// compares, and the picture that frames draw and P saves keep the cells' own.
enum class cell_colours : int32_t { own, worker, mass };

// What the threads panel shows of the last frames: the threads each had, and the time of each of
// its phases as the display side saw them pass (phase 1, phase 2 and the food's refresh, the
// apply of the events, the drawing), from its frame clock.
inline constexpr int32_t timings_kept = 300;
inline constexpr int32_t timing_groups_nb = 4;
struct frame_timing {
    int64_t frame;
    int32_t threads;
    float ms[timing_groups_nb];
};
struct timings {
    frame_timing rows[timings_kept];  // by frame, in a ring
    int64_t rows_nb;
    int64_t begun_ns[frame_steps_nb];  // the display clock as the frame under way began
};

// The clock as a frame begins, and the frame's row from it once the world stands still.
void timing_begin(timings* t, const frame_clock* clock);
void timing_end(timings* t, const frame_clock* clock, int64_t frame, int32_t threads);
// The i-th row kept, the oldest first, of timings_rows_nb.
int64_t timings_rows_nb(const timings* t);
const frame_timing* timings_row(const timings* t, int64_t i);

struct explore {
    args a;
    struct world* world;
    std::string save_dir;
    int32_t threads;  // of every frame, or 0: the team follows the cores
    int64_t frame;    // frames run since set-up, those of a saved world included
    bool paused;
    double rate;  // frames a second aimed at
    bool overlay_shown;
    bool graph_shown;
    bool threads_shown;  // the panel of the threads and the phases' times
    int32_t selected;    // the cell inspected, or -1
    bool following;
    cell_colours colours;
    // The window's picture when colours is not own, drawn from the world while it stands still
    // by a crew of one of its own, from a copy of the cells recoloured: made with the world.
    graphics* tinted;
    struct draw_crew* tint_crew;
    std::vector<cell> tint_cells;
    int32_t tint_mass_max;  // the top of the mass ramp in the last picture tinted
    // Asked for, and carried out where the frames allow: steps and the world rebuilt between
    // runs, the world saved while it stands still, the picture once it is complete.
    int64_t steps_pending;
    bool save_world_pending;
    bool save_picture_pending;
    bool rebuild_pending;
    bool record_pending;
    bool quit;
    recorder rec;   // V's recordings
    timings timed;  // the threads and the phases' times of the frames run
    // The live parameters (explore_params.h): the values the world was built or resumed with,
    // those the panel sets, in force from the next frame on, and the frames they changed at.
    explore_params params_start;
    explore_params params;
    std::vector<explore_params_change> params_changes;
    bool params_shown;
    int32_t param_picked;
    figures seen;  // the figures of the frames shown
    // The frame a resumed world was saved at, whose cells eaten and brought back no run here
    // counted; -1 for a world built from its arguments.
    int64_t resumed_frame;
    std::string notice;  // the last file written, or why it was not, for the window
    int64_t notice_ns;   // when, CLOCK_MONOTONIC
    // The inspected cell as the world last stood still, for the frame shown: the workers may
    // be moving it by the time the frame is shown.
    std::string inspected;
    cell inspected_cell;
    rewind_state rw;  // the keyframes, and the going back asked for
};

// The explorer of the world a and the options make; the world is not built yet.
void explore_init(explore* e, const args* a, const explore_options* o);
// The world built from the arguments, at frame 0, or the one that from holds, when not null;
// its figures those of the world as it stands.
void explore_world_build(explore* e, const saved_world* from);
void explore_world_free(explore* e);

void explore_act(explore* e, explore_action action);
// A line shown in the window for a while, and written on stderr.
void explore_notice(explore* e, const std::string& text);
// The cell drawn at board pixel (x, y) inspected, or none when none is: a click. While the world
// stands still.
void explore_select(explore* e, int32_t x, int32_t y);
// What the window says of the inspected cell, taken from the world while it stands still.
void explore_inspect(explore* e);
// The colour of worker i's cells when the window colours them by worker: hues a golden angle
// apart, so that neighbouring workers differ most.
uint32_t worker_colour(int32_t i);
// The colour of share (0 to 1) on a perceptual ramp, dark blue-violet to yellow, of even
// steps in lightness, which also reads in grey.
uint32_t mass_colour(double share);
// The window's picture tinted as e->colours asks, from the world while it stands still; nothing
// when the cells keep their own colours.
void explore_tint(explore* e);
// Whether the run under way is to end with the frame under way.
bool explore_run_ends(const explore* e);
// The frame period aimed at, in microseconds.
double explore_period_us(const explore* e);

// The figures of the world as it stands, counted from the cells and the grid, for a frame that
// no run has drawn: the world as set up, or as resumed.
void explore_stats_count(const explore* e, frame_stats* s);
// Whether the overlay can give the cells eaten and brought back in frame s: not for the frame a
// resumed world was saved at, whose events the file does not hold.
bool explore_events_known(const explore* e, const frame_stats* s);

// A short hash of the ten arguments, FNV-1a 32 of their text: it tells apart the saves of worlds
// that share a board, workers and seed.
uint32_t explore_args_hash(const args* a);
// The path of a file of the save folder: a name after what tells worlds apart (the board, the
// workers, the hash of the arguments and the seed) and the frame, with -copy from the second
// copy on, as blobule-800x450-w4-ed59092a-seed-0-frame-12-2.world.
std::string explore_file_path(const explore* e, const char* extension, int32_t copy = 1);
// The same name alone, for the world a at frame.
std::string explore_file_name(const args* a, int64_t frame, const char* extension, int32_t copy);
// The names tried for one file, the plain one and the copies after it.
inline constexpr int32_t explore_copies_max = 1000;
// Whether a frame may run: none past the last that the frame counter holds. There, a step or a
// run stops: the explorer pauses, with a notice.
bool explore_frame_may_run(explore* e);
// The picture of g as a PNG file, written as blobule-headless writes its outputs under a name
// that no file has (never replacing one); the notice and a line on stderr say where, or why not.
bool explore_picture_save(explore* e, const graphics* g);
// The world after e->frame frames, in the format of blobule-headless --save, written the same
// way. While it stands still.
bool explore_world_save(explore* e);

// The window side (explore_window.cpp): the window, its view of the board, what it draws over
// the board, and the keys and the mouse.
struct explore_window;

// Null when no window can be had, its lines written.
explore_window* explore_window_open(const explore* e);
void explore_window_close(explore_window* ew);
// The picture the frames are drawn into.
graphics* explore_window_graphics(explore_window* ew);
// The window drawn again: the board as the view shows it, taking in the picture anew when it
// has changed, and the overlay, the graph and the inspected cell over it; a followed cell is
// brought to the middle first. Only the explorer's
// thread touches the picture's copy in the window, so this may run while the workers go on.
void explore_window_show(explore_window* ew, explore* e, bool picture_changed);
// Within a run, while the world stands still: the pending events taken and acted on, then each
// as it comes until deadline_ns (CLOCK_MONOTONIC), or until one ends the run under way.
void explore_window_pace(explore_window* ew, explore* e, int64_t deadline_ns);
// Paused, between runs: the events acted on as they come, the window drawn again as they ask,
// until one asks for what is done between runs (a step, a file, the world rebuilt, going on,
// quitting) or the window is lost.
void explore_window_wait(explore_window* ew, explore* e);
// Null while the window stands; the line that says how it was lost.
const char* explore_window_lost(const explore_window* ew);
// A window of width x height pixels with no display, drawn by SDL's software renderer into a
// surface of its own, for the benchmark of the panels and the tests of their pixels: null when
// the font or the renderer cannot be had. Closed by explore_window_close.
explore_window* explore_window_offscreen(const explore* e, int width, int height);
// An offscreen window's pixels as last drawn, ARGB, rows top to bottom; null for a real one.
const uint32_t* explore_window_pixels(const explore_window* ew);
// The lines of text the window keeps rendered (text_cache.h).
struct text_cache* explore_window_texts(explore_window* ew);
// The overlay and the panels alone drawn over what the window holds, as a drawing of the window
// draws them: what they cost a frame.
void explore_window_panels_draw(explore_window* ew, explore* e);

}  // namespace blobule

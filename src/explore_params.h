// The explorer's live parameters: the four values of a world that a run may change without a
// rebuild (the three probabilities and the frame rate), the steps the panel changes them by, and
// the frames at which they changed.
//
// Every worker record carries the same values, so a change is written into all of them at once,
// and only between frames, while no worker runs: the frame after it runs wholly with the new
// values, and a world saved then holds them as its arguments, which a resumed run goes on with.
// Only the explorer changes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "figures.h"
#include "init.h"
#include "main.h"

namespace blobule {

struct explore_params {
    double prob_change_dir;
    double prob_resurrection;
    double prob_new_food;
    int32_t freq;
};

// The values in force from frame on, frame counted as the world counts frames done: the first
// frame that ran with them is frame.
struct explore_params_change {
    int64_t frame;
    explore_params params;
};

inline constexpr int32_t explore_params_nb = 4;

// The values a world of arguments a starts with.
explore_params explore_params_of(const args* a);
// The values world w goes on with.
explore_params explore_params_in(const world* w);
// a with p's values in place of its own.
args explore_params_args(const args* a, const explore_params* p);
bool explore_params_same(const explore_params* p, const explore_params* q);

// p written into every worker record of w (a frequency as the period that set-up makes of it),
// and into w->given, which a saved world writes as its arguments. Only while no worker runs:
// between the runs of the world, or in a still hook.
void explore_params_apply(world* w, const explore_params* p);

// The parameter i of the panel, 0 to explore_params_nb - 1, in the arguments' order: its name
// and accepted values (arg_table.h), and its value as text.
const char* explore_param_name(int32_t i);
const char* explore_param_range(int32_t i);
std::string explore_param_text(const explore_params* p, int32_t i);

enum class param_step : int32_t {
    fine_down,  // a probability by a hundredth of its decade, the frequency by 1
    fine_up,
    coarse_down,  // to the next value of 1, 2, 5, 10, 20, 50 ... : even steps on a log scale
    coarse_up,
};

// The steps stop at these: below the lowest a chance no longer shows within a run, a chance of
// resurrection above 1 already makes every trial succeed, and the explorer paces at most
// explore_rate_max frames a second. A value that starts beyond a stop keeps it until stepped
// back.
inline constexpr double param_prob_lowest = 1e-6;
inline constexpr double param_prob_highest = 1.0;
inline constexpr int32_t param_freq_highest = 1000;

// Parameter i of p moved by one step, within its stops; false when it stays as it was.
bool explore_param_step(explore_params* p, int32_t i, param_step step);

// A change to p from frame on, added to changes (by frame): one already at that frame is
// replaced, and dropped when p is then what was in force before it (start before the first).
void explore_params_record(std::vector<explore_params_change>* changes, const explore_params* start,
                           int64_t frame, const explore_params* p);
// The values in force at frame, by the changes from start.
explore_params explore_params_at(const std::vector<explore_params_change>* changes,
                                 const explore_params* start, int64_t frame);
// The changes from frame on dropped: a world taken back before them runs on without them.
void explore_params_cut(std::vector<explore_params_change>* changes, int64_t frame);

// Where the graph of f (figures_graph in a box at x of width w) marks the changes that fall
// within its frames: the x of the first frame that ran with each; returns the count written to
// xs (room for changes->size()).
int32_t explore_params_marks(const std::vector<explore_params_change>* changes, const figures* f,
                             float x, float w, float* xs);

// The explorer's side: the panel's values, applied to its world between frames.
struct explore;

// The values of the world e has just built or resumed: what it starts with, no change kept.
void explore_params_begin(explore* e);
// The parameter picked in the panel moved by by rows, staying within the panel.
void explore_param_pick(explore* e, int32_t by);
// The picked parameter stepped, while the panel is shown: from the next frame on.
void explore_param_change(explore* e, param_step step);
// Whether the values now differ from those the world started with.
bool explore_params_changed(const explore* e);
// The panel's values written into the world when they are not its own, the change kept as of
// the next frame, with a notice. Only while the world stands still, between frames: before a
// run or a save, and in a still hook.
void explore_params_due(explore* e);

}  // namespace blobule

// Going back in the explorer: B one frame, J a number of frames typed before it (100 without
// one). The explorer keeps keyframes of the frames it runs (keyframes.h); a past frame is the
// nearest keyframe before it, set in the world, and the frames from there to it run again, the
// values changed along the way written at their frames, so that it is the frame that ran: its
// picture, its figures and its saved world.
#pragma once

#include <cstdint>
#include <string>

#include "graphics.h"
#include "init.h"
#include "keyframes.h"

namespace blobule {

struct explore;

inline constexpr int64_t rewind_jump_default = 100;
// A count of more digits would not fit the frame counter.
inline constexpr int32_t rewind_digits_most = 18;

struct rewind_state {
    keyframe_store store;
    int64_t count;         // the digits typed for J, or 0
    int64_t back_pending;  // frames to go back, done between runs
    // What a keyframe takes and the time between frames, both smoothed, and the stride they
    // make (keyframes.h); when the last frame was kept, CLOCK_MONOTONIC, or 0 before any.
    double take_ns;
    double between_ns;
    int32_t stride;
    int64_t kept_ns;
};

void rewind_init(rewind_state* r, int64_t budget);
// Keyframes afresh from the world as it stands, built or resumed.
void rewind_reset(explore* e);
// The frame just counted kept as a keyframe when the stride and the store's spacing ask for it:
// while w stands still.
void rewind_keep(explore* e, const world* w);
// Back frames frames from the frame the explorer is at, paused: B, and J. While the world runs,
// it stops at the end of the frame under way, and goes back from there.
void rewind_back(explore* e, int64_t frames);
void rewind_jump(explore* e);
// A digit typed for J; false for a 0 with none before it, which is a key of its own.
bool rewind_digit(explore* e, int32_t digit);
// The last digit typed taken back; false when there is none.
bool rewind_erase(explore* e);
// What the overlay says of the count typed, or nothing.
std::string rewind_line(const explore* e);
// Going back runs more frames again than this, a while at 4K: the window says so first.
inline constexpr int64_t rewind_frames_told = 100;
// Before rewind_go: a notice of the frames it will run again, when they are many.
void rewind_announce(explore* e);
// Between runs: the frame asked for reached, the picture drawn into g and the figures, the
// inspected cell and the tinted picture those of that frame. Past the oldest keyframe, the oldest,
// with a notice.
void rewind_go(explore* e, graphics* g);
// The values change from frame on: the keyframes after frame - 1 and the changes from frame on,
// of a future that no longer runs, let go.
void rewind_branch(explore* e, int64_t frame);
// The values of the next frame written into the world, while it stands still: those the panel
// sets, a future gone back from then let go; else, once gone back, the change kept for that
// frame, so that the frames run again are those that ran.
void rewind_params_due(explore* e);

}  // namespace blobule

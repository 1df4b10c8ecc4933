// Keyframes of a run in memory: the world as it stood after some of its frames, in bounded
// space, for the explorer to go back to. A past frame is reached from the nearest keyframe at or
// before it, by running the frames between again (rewind.h).
//
// A keyframe is cheaper than a saved world and gives the same: the workers' generator states,
// each cell's 16 bytes as a saved world packs them, and the food rows that the frame's refresh
// made from the grid, a bit a slot, copied as they lie; the grid they were made from is built
// from them again. Taken while the world stands still, it costs two copies of about a megabyte
// at 4K, and nothing is allocated once the store is full (the keyframes it lets go are reused).
//
// Spacing: a keyframe's rank is the number of times 2 divides its distance from the store's
// origin (its first keyframe, whose rank is unbounded). One of rank r is kept while it lies
// within keep * 2^r frames of the frame the explorer is at: every frame near it, every other one
// further off, every fourth further still, so that going back n frames replays about n / keep
// frames at most, and the keyframes of a run of n frames number about keep / 2 * log2(n). When
// they outgrow the budget, keep is halved, down to 2; past that the keyframe furthest from the
// frame the explorer is at goes, so the bound holds whatever the run.
#pragma once

#include <cstdint>
#include <vector>

#include "init.h"

namespace blobule {

struct keyframe {
    int64_t frame;
    std::vector<uint32_t> seeds;  // the workers' generator states, by index
    std::vector<uint8_t> cells;   // 16 bytes a cell, by id
    std::vector<uint64_t> food;   // the food rows' bits
};

inline constexpr int32_t keyframes_keep_first = 64;
// With 1, a keyframe of rank r would go as soon as the frame shown is 2^r frames away: at each
// power of 2 from the origin, none but the origin and that frame would be left.
inline constexpr int32_t keyframes_keep_least = 2;
inline constexpr int64_t keyframes_budget_most = int64_t{256} << 20;

struct keyframe_store {
    int64_t budget;  // bytes the keyframes may hold
    int64_t held;    // bytes they hold
    int64_t origin;  // the frame ranks are counted from
    int32_t keep;
    std::vector<keyframe> kept;   // by frame, the oldest first
    std::vector<keyframe> spare;  // let go, their room reused by the next ones taken
};

// Keyframes are taken every stride-th frame from the origin, stride a power of 2: the least for
// which taking one costs at most keyframes_cost_most of the time between frames, so that a
// world whose frames are short gives up at most that much of its rate to them; a paced
// explorer, whose frames wait out their period, takes one every frame.
inline constexpr double keyframes_cost_most = 0.01;
inline constexpr int32_t keyframes_stride_most = 64;
// 1 while the time between frames is not known (0).
int32_t keyframes_stride(double take_ns, double between_ns);

// The budget of a machine: 256 MB, or a tenth of the memory available if that is less.
int64_t keyframes_budget_default();

void keyframes_init(keyframe_store* s, int64_t budget, int32_t keep = keyframes_keep_first);
// Every keyframe let go, and origin the frame the next ranks count from.
void keyframes_clear(keyframe_store* s, int64_t origin);
int64_t keyframe_bytes(const keyframe* k);
bool keyframes_holds(const keyframe_store* s, int64_t frame);
// Room for a keyframe, a spare one's when there is one.
keyframe keyframes_room(keyframe_store* s);
// k kept, at its place by frame (replacing one of its frame), then the store thinned around the
// frame the explorer is at, and held to its budget.
void keyframes_add(keyframe_store* s, keyframe&& k, int64_t at);
// The latest keyframe at or before frame; null when none is.
const keyframe* keyframes_at_or_before(const keyframe_store* s, int64_t frame);
const keyframe* keyframes_oldest(const keyframe_store* s);
// Those after frame let go: a world that goes on differently from there.
void keyframes_drop_after(keyframe_store* s, int64_t frame);

// World w after frame frames, into k (its room reused): while it stands still, once a frame's
// refresh or the set-up has made the food rows from the grid.
void keyframe_take(const world* w, int64_t frame, keyframe* k);
// World w, made from the same arguments, set to k: the grid, the cells, the generators and the
// frames done, with what is made from them, as a saved world would set it.
void keyframe_restore(const keyframe* k, world* w);

}  // namespace blobule

// What blobule-headless writes of a world once its run is done, and how that is read back: the
// world's state as text (--state) and its picture as a binary PPM (--ppm). The runner writes
// them; the tests and their checkers read them.
//
// The state, a record a line, every number in decimal:
//
//   frames <the frames run>
//   worker <index> <generator state>      a line a worker, by index from 0
//   cell <id> <alive> <x> <y> <direction> <mass> <radius> <color> <mass_cap>
//                                         a line a cell, by id from 0
//   food <full slots> <hash>              the hash: food_hash's, in 16 hexadecimal digits
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics.h"
#include "init.h"
#include "output_file.h"

namespace blobule {

// FNV-1a 64 over the food slots as bytes, column after column, and the number of full ones.
uint64_t food_hash(const board* b, int64_t* full_nb);

// Each writes its file and flushes it: a failure is found, and blamed, where it happens.
bool state_write(output_file* f, const world* w, int64_t frames);
bool ppm_write(output_file* f, const graphics* g);

// What a PPM of a width x height picture begins with; its pixels follow, 3 bytes each, red,
// green and blue, row after row.
std::string ppm_header(int32_t width, int32_t height);

// A state as read back.
struct world_state {
    int64_t frames;
    std::vector<uint32_t> seeds;  // the workers' generator states, by index
    std::vector<cell> cells;      // by id
    int64_t food_nb;
    uint64_t food_hash;
};

// Reads the text of a state, holding it to the layout above: every line in its place, every
// field a whole number within its type, nothing more. False, with the line at fault (from 1)
// and why, when it is not such a state.
bool state_parse(const std::string& text, world_state* s, int64_t* line_nb, std::string* why);

}  // namespace blobule

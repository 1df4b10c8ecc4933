// A saved world: all that a run needs to go on from the frame it was saved at, in a file of the
// project's own, little-endian throughout (the man page of blobule-headless gives each field):
//
//   "blobule-world 1\n"          the magic line, with the format's version
//   the ten arguments            int32 width, height; uint32 seed; binary64 initial_food,
//                                prob_change_dir, prob_resurrection, prob_new_food; int32 freq,
//                                workers, cells
//   int64 frames                 the frames run so far
//   uint32 a worker, by index    its generator state
//   16 bytes a cell, by id       int32 x, y, mass; uint32 color | direction << 24 | alive << 31
//   (height + 7) / 8 bytes a     the food grid column after column: bit k of byte j of column x
//   column                       is slot (x, 8j + k), 1 for food; the bits past height are 0
//   uint64 checksum              FNV-1a 64 of every byte before it
//
// A cell's id, radius and mass_cap are not written: in every world a run makes they are its
// index, cell_radius(mass) and the board's height, and the reader gives them so.
//
// The reader takes nothing on trust: the length the counts call for must be the file's before
// anything is allocated, the checksum must match, and every value must be one a run could hold.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "init.h"
#include "main.h"
#include "output_file.h"

namespace blobule {

inline constexpr int32_t saved_world_version = 1;

struct saved_world {
    args arguments;               // the run's ten arguments, seed as given
    int64_t frames;               // run so far
    std::vector<uint32_t> seeds;  // the workers' generator states, by index
    std::vector<cell> cells;      // by id, every field
    std::vector<uint8_t> food;    // the grid packed as the file holds it
};

// The file of world w as it stands after frames frames, into bytes (its size reused): frames is
// w->frames_done, or one more from a hook that runs before the display side counts the frame
// under way. False when memory is short.
bool saved_world_encode(const world* w, int64_t frames, std::vector<uint8_t>* bytes);
// The file of w after its frames done, written to f and flushed; false with f->error set when
// it could not be.
bool saved_world_write(output_file* f, const world* w);

// A saved world from the bytes of a file; false, with why in a sentence, when they are not one
// that this build reads.
bool saved_world_parse(const void* data, size_t size, saved_world* s, std::string* why);
// The same from the file at path, which must be a regular file; the file read, when asked, into
// *read_from, so that the outputs of the run can be told apart from it.
bool saved_world_read(const char* path, saved_world* s, std::string* why,
                      struct stat* read_from = nullptr);

// The world that s holds, built from its arguments and then set to it.
world* saved_world_build(const saved_world* s);
// A world built from s->arguments set to s: the cells, the food grid, the workers' generator
// states and the frames done.
void saved_world_apply(const saved_world* s, world* w);

// Worker index's generator state on a branch taken with reseed: the low 32 bits of SplitMix64's
// output for reseed * 2^32 + index. Neighbouring reseeds and workers get unrelated states.
uint32_t reseed_value(uint32_t reseed, int32_t index);
void saved_world_reseed(saved_world* s, uint32_t reseed);

}  // namespace blobule

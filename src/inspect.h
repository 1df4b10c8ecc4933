// Which cell a point of the board shows, and what that cell is, for the explorer's inspector.
#pragma once

#include <cstdint>
#include <string>

#include "init.h"

namespace blobule {

// The live cell whose disc the picture shows at board pixel (x, y): of the discs that cover it,
// the one with the highest id, which drawing puts on top. -1 when none does, or the pixel is
// off the board.
int32_t cell_at(const board* b, int32_t x, int32_t y);

// What a heading is called: "up", "up-right", ... "up-left", or "none".
const char* heading_name(uint32_t direction);

// One line on cell id of a world of workers_nb workers: its id, worker, mass, radius, position,
// heading and colour, or that it is dead.
std::string cell_describe(const board* b, int32_t workers_nb, int32_t id);

}  // namespace blobule

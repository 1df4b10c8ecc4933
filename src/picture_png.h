// A picture as a PNG file: 8-bit RGB, no transparency, for the explorer's saved pictures.
#pragma once

#include "graphics.h"
#include "output_file.h"

namespace blobule {

// Writes g's pixels to f and flushes it; false when memory is short or a write failed (f->error
// says which: ENOMEM for memory).
bool picture_png_write(output_file* f, const graphics* g);

}  // namespace blobule

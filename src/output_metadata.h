// What an output takes from the target it replaces before it takes its place: its owner, mode,
// ACL and extended attributes.
#pragma once

#include "output_file.h"

namespace blobule {

// The data complete and safe on disk. A file that replaces another takes its owner, where the
// program may keep it (root may keep any owner, others their own groups), its mode and its
// extended attributes, as the target has them now; a new target has what it was made with.
// f->error and false otherwise.
bool output_complete(output_file* f);

}  // namespace blobule

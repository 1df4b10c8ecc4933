// The commit of output files: each complete, synced and given its target's metadata, then put in
// its target's place, or none at all. output_files_commit (output_file.h) makes both steps; a
// program that ends once its outputs are in place makes them apart, holding the signals from the
// second on.
#pragma once

#include <cstddef>
#include <string>

#include "output_file.h"

namespace blobule {

// Every output flushed, synced and given its target's owner, mode and extended attributes. False,
// with *failed the output at fault, errno and, if asked, *why the reason, when one could not
// be; every output is then released.
bool output_files_complete(output_file* const* files, size_t files_nb, size_t* failed,
                           std::string* why = nullptr);

// Complete outputs in their targets' places, with the signals held meanwhile and the mask given
// back as it was found: every target checked again, then each output put in place as
// output_files_commit says. *replaced, if asked, says whether any target holds its new file:
// always once this has succeeded, and after a failure only where a file system that cannot swap
// two names kept an earlier one from going back. False as output_files_complete is.
bool output_files_place(output_file* const* files, size_t files_nb, size_t* failed,
                        std::string* why = nullptr, bool* replaced = nullptr);

}  // namespace blobule

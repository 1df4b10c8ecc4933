// Where an output's path leads (output_file_find, output_files_same in output_file.h): a
// directory and a name, a descriptor written as it stands, or the standard output, each checked
// for what would keep the output from being written or from replacing its target.
#pragma once

#include <sys/stat.h>

#include <string>

#include "output_file.h"

namespace blobule {

// What stands in the way of renaming over target, an existing file of f's directory, which
// writing in place would not have met, or an empty string.
std::string target_replace_problem(const output_file* f, const struct stat& target);

}  // namespace blobule

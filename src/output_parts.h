// What the parts of output files share: output_file.cpp, output_target.cpp, case_fold.cpp,
// output_metadata.cpp and output_commit.cpp, and none else.
#pragma once

#include <cstddef>
#include <string>

#include "output_file.h"

namespace blobule {

// Whether /proc/self/fd can name this process's descriptors.
bool proc_fd_available();
// Whether an unnamed file can be named at commit: through /proc/self/fd, or through its
// descriptor alone. A child process reopens its file by a path, which only /proc gives it.
bool unnamed_allowed(bool by_child);

std::string errno_text(int error);

// The longest name the directory's file system takes.
size_t name_max_of(int dir_fd);
// ".<name>.XXXXXX<extension>", cut to fit name_max, and that template with its Xs drawn.
std::string hidden_template(const std::string& name, size_t name_max);
std::string hidden_draw(const std::string& pattern);

// f failed for error, or for a reason that says more than error's text; false.
bool output_failed(output_file* f, int error);
bool output_failed_because(output_file* f, int error, const std::string& reason);

// Closes what f holds and frees it.
void output_free(output_file* f);

// A new file in f's directory, named or not, for f's data; its descriptor or -1, why said.
int data_file_make(output_file* f, bool by_child, std::string* why);

}  // namespace blobule

// Whether two outputs would reach one file, and what that takes. A file is known by its device
// and inode, however it is named: links, bind mounts, a descriptor named through /dev/fd or
// /proc. A file not yet there is known by its name in its directory. A memory device loses
// nothing written to it, so two outputs there never collide.
#pragma once

#include <sys/stat.h>

#include "output_file.h"

namespace blobule {

// The same file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

// The memory devices (/dev/null, /dev/zero, /dev/full...): nothing written there can be lost.
bool device_harmless(const struct stat& st);

// Whether the open descriptor stream is the file st describes; a memory device never is.
bool standard_stream_is(int stream, const struct stat& st);

// Whether two outputs, as found, would reach one file by what they open: the same file, or the
// same name in the same directory for a file not yet there, or both the standard output. A
// device that loses nothing never counts.
bool output_files_same(const output_file* a, const output_file* b);

}  // namespace blobule

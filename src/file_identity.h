// What tells two files apart. A file is known by its device and inode, however it is named:
// links, bind mounts, a descriptor named through /dev/fd or /proc. A memory device loses nothing
// written to it, so two outputs there never collide.
#pragma once

#include <sys/stat.h>

namespace blobule {

// The same file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

// The memory devices (/dev/null, /dev/zero, /dev/full...): nothing written there can be lost.
bool device_harmless(const struct stat& st);

// Whether the open descriptor stream is the file st describes; a memory device never is.
bool standard_stream_is(int stream, const struct stat& st);

}  // namespace blobule

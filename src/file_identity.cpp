/*
 * Tells whether two stat results are one file, and matches an open stream against a file, memory
 * devices aside.
 */
#include "file_identity.h"

#include <sys/sysmacros.h>

namespace blobule {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool device_harmless(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1;
}

bool standard_stream_is(int stream, const struct stat& st) {
    struct stat s;
    // A closed descriptor fails fstat and matches nothing.
    return fstat(stream, &s) == 0 && !device_harmless(s) && same_file(s, st);
}

}  // namespace blobule

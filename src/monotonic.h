// The one clock that the program's timings read: CLOCK_MONOTONIC, which no change of the wall
// clock moves. Read in every step of a frame and in every spin of a barrier, so it is inline.
#pragma once

#include <cstdint>
#include <ctime>

namespace blobule {

inline int64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace blobule

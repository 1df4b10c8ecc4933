// The one way a run ends on a failed allocation or set-up call: a single diagnostic line naming
// the module, the function and the condition that did not hold, then an immediate exit.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace blobule {

[[noreturn]] inline void fatal_check_failed(const char* module, const char* function,
                                            const char* condition) {
    std::fprintf(stderr, "%s: %s: check failed: %s\n", module, function, condition);
    // Other threads may be running: skip exit handlers and static destructors.
    std::_Exit(EXIT_FAILURE);
}

}  // namespace blobule

// Checks a runtime condition; the condition's own text is the one the diagnostic names.
#define FATAL_UNLESS(module, function, condition)                        \
    do {                                                                 \
        if (!(condition))                                                \
            ::blobule::fatal_check_failed(module, function, #condition); \
    } while (0)

// The one way a run ends on a failure it cannot go on from: a single diagnostic line, then an
// immediate exit. Several threads can fail at once (every worker's allocation in the same
// phase): the first one to claim the report writes its line and ends the process; any other
// writes nothing and waits, never returning, for that end.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace blobule {

// Run by the reporting thread before the exit, while other threads may still be running, so
// it must be async-signal-safe; output files set it to remove their temporaries.
inline std::atomic<void (*)()> fatal_cleanup{nullptr};

// Taken by whichever first ends the process on a failure or a caught signal, so that the
// cleanup runs once; true in that caller only. Every other one is to wait for the end.
inline std::atomic_flag fatal_end_claimed = ATOMIC_FLAG_INIT;
inline bool fatal_end_claim() {
    return !fatal_end_claimed.test_and_set();
}

inline std::atomic_flag fatal_reported = ATOMIC_FLAG_INIT;

// Returns in the first caller only.
inline void fatal_claim() {
    if (!fatal_reported.test_and_set())
        return;
    for (;;)
        pause();
}

[[noreturn]] inline void fatal_end(int status) {
    // No signal may interrupt the cleanup on this thread; one handled on another thread finds
    // the end claimed, and a signal that claimed it first ends the process itself.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (!fatal_end_claim())
        for (;;)
            pause();
    if (void (*cleanup)() = fatal_cleanup.load())
        cleanup();
    // Other threads may be running: skip exit handlers and static destructors.
    std::_Exit(status);
}

// The message as it stands, on a line of its own.
[[noreturn]] inline void fatal_message(const char* message, int status) {
    fatal_claim();
    std::fprintf(stderr, "%s\n", message);
    fatal_end(status);
}

// Names the module, the function and the condition that did not hold.
[[noreturn]] inline void fatal_check_failed(const char* module, const char* function,
                                            const char* condition) {
    fatal_claim();
    std::fprintf(stderr, "%s: %s: check failed: %s\n", module, function, condition);
    fatal_end(EXIT_FAILURE);
}

}  // namespace blobule

// Checks a runtime condition; the condition's own text is the one the diagnostic names.
#define FATAL_UNLESS(module, function, condition)                        \
    do {                                                                 \
        if (!(condition))                                                \
            ::blobule::fatal_check_failed(module, function, #condition); \
    } while (0)

/*
 * Times a thread's frame as a chain of steps and waits, and reads what the system counts about the
 * thread and the machine. A clock must be started on the thread that will use it, since the
 * preemption count is the calling thread's own. After that, each step call charges the time since
 * the previous mark to the step named and moves the mark.
 */
#include "frame_clock.h"

#include <sys/resource.h>

#include <cassert>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "monotonic.h"
#include "trace_ring.h"

namespace blobule {

const char* frame_step_name(frame_step step) {
    static const char* const names[] = {"phase 1", "wait WB", "phase 2", "refresh", "wait D1",
                                        "apply",   "wait C2", "cells",   "count",   "wait C3",
                                        "place",   "wait C4", "strips",  "wait D5"};
    // Checks only the count: the names must also stand in the enum's order, since the step is the
    // index.
    static_assert(std::size(names) == frame_steps_nb, "a name for every step");
    return names[step];
}

// Every step listed, so that a new one cannot go unsorted.
bool frame_step_is_wait(frame_step step) {
    switch (step) {
        case step_wait_phase1:
        case step_wait_phases:
        case step_wait_apply:
        case step_wait_count:
        case step_wait_place:
        case step_wait_end:
            return true;
        case step_phase1:
        case step_phase2:
        case step_refresh:
        case step_apply:
        case step_cells:
        case step_count:
        case step_place:
        case step_strips:
            return false;
        case frame_steps_nb:
            break;
    }
    assert(false);
    return false;
}

// Counts involuntary switches only, so a thread that sleeps in a wait adds nothing; a failed call
// gives 0.
int64_t thread_preemptions_nb() {
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

int64_t thread_cpu_ns() {
    timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return 0;
    // Widened before multiplying: 2 s and 5 ns give 2'000'000'005, beyond 32 bits.
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

machine_figures machine_figures_read() {
    machine_figures m{-1};
    FILE* stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr)
        return m;
    char line[512];
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        long long v[8];
        // cpu user nice system idle iowait irq softirq steal ...
        if (std::sscanf(line, "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                        &v[3], &v[4], &v[5], &v[6], &v[7]) == 8)
            m.steal_ticks = v[7];
    }
    std::fclose(stat);
    return m;
}

void frame_clock_start(frame_clock* clock) {
    // Saved first, because the reset below nulls every field.
    trace_track* track = clock->track;
    *clock = frame_clock{};
    clock->track = track;
    clock->mark_ns = monotonic_ns();
    clock->preempted_nb = thread_preemptions_nb();
    clock->looked_ns = clock->mark_ns;
}

// One reading both ends this step and begins the next, so no time falls between them: with the
// mark at 1000 and now at 1500, the step gains 500 and the next starts at 1500.
void frame_clock_step(frame_clock* clock, frame_step step) {
    const int64_t now = monotonic_ns();
    clock->spent_ns[step] += now - clock->mark_ns;
    if (clock->track != nullptr)
        trace_add(clock->track, step, clock->frame, clock->mark_ns, now);
    clock->mark_ns = now;
}

}  // namespace blobule

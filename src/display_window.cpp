#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "display.h"
#include "frame.h"

namespace blobule {

namespace {

// When each shown frame began, for its pacing.
struct pacing {
    timespec started;
};

// What is left of the frame period after t0 .. t1, in microseconds; none when not above 0.
double period_left_us(timespec t0, timespec t1, double period_us) {
    const auto seconds = static_cast<int64_t>(t1.tv_sec) - static_cast<int64_t>(t0.tv_sec);
    const auto nanoseconds = static_cast<int64_t>(t1.tv_nsec) - static_cast<int64_t>(t0.tv_nsec);
    const double elapsed =
        static_cast<double>(seconds) * 1000000.0 + static_cast<double>(nanoseconds) / 1000.0;
    return period_us - elapsed;
}

// The longest the window's events wait to be pumped while the display thread sleeps: once a
// frame, a key press at 1 frame/s would wait up to a second before the escape watcher could
// see it.
constexpr double pump_slice_us = 20000.0;

void frame_started(void* context, display_side*, int64_t) {
    clock_gettime(CLOCK_MONOTONIC, &static_cast<pacing*>(context)->started);
}

// The frame paced, then Escape looked at, as the frame's last act before the workers go on:
// looked at before the sleep, a key seen during it would wait a whole frame more. The run ends
// at the end of the frame in which the flag is first seen, or in which the window is lost.
bool frame_paced(void* context, display_side* d, int64_t) {
    timespec drawn;
    clock_gettime(CLOCK_MONOTONIC, &drawn);
    // Whether this frame slept decides how the next frame's waits are made: it is seen from
    // every thread's next wait on.
    const bool slept = sleep_remaining(static_cast<pacing*>(context)->started, drawn,
                                       d->world->workers[0].period_us, d->g);
    d->world->paced.store(slept ? 1 : 0, std::memory_order_relaxed);
    return d->world->sync->escape_pressed.load(std::memory_order_acquire) != 0 ||
           graphics_lost(d->g) != nullptr;
}

// The workers start the next frame's phases as soon as the picture is complete: they touch no
// pixel, so the presentation overlaps them.
void frame_shown(void*, display_side* d, int64_t) {
    graphics_present(d->g);
}

// No window: take the workers through one frame with nothing to draw, the last, so that they
// leave, and let the escape watcher past its wait; it finds stop set and polls nothing.
void* display_abandon(worker* w) {
    graphics_init_failure_write();
    display_side d;
    display_side_start(&d, w->world, nullptr);
    display_side_run(&d, 1, nullptr);
    sem_post(&w->sync->sem_escape);
    return w;
}

}  // namespace

bool sleep_remaining(timespec t0, timespec t1, double period_us, graphics* g) {
    double left_us = period_left_us(t0, t1, period_us);
    if (!(left_us > 0))
        return false;
    while (left_us > 0) {
        usleep(static_cast<useconds_t>(std::min(left_us, pump_slice_us)));
        graphics_pump(g);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        left_us = period_left_us(t0, t1, period_us);
    }
    return true;
}

void* display_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    const board* b = w->board;
    graphics* g =
        graphics_init("Blobule", static_cast<uint32_t>(b->width), static_cast<uint32_t>(b->height));
    if (g == nullptr)
        return display_abandon(w);
    sem_post(&w->sync->sem_escape);
    display_side d;
    display_side_start(&d, w->world, g);
    pacing p{};
    const frame_hooks shown{&p, frame_started, frame_paced, frame_shown};
    display_side_run(&d, INT64_MAX, &shown);
    const char* lost = graphics_lost(g);
    // The escape watcher's loop ends at its next look, as after Escape.
    if (lost != nullptr)
        w->sync->escape_pressed.store(1, std::memory_order_release);
    graphics_free(g);
    if (lost == nullptr)
        return nullptr;
    std::fprintf(stderr, "%s\n", lost);
    return w;
}

}  // namespace blobule

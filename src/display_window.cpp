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

void frame_started(void* context, display_side*, int64_t) {
    clock_gettime(CLOCK_MONOTONIC, &static_cast<pacing*>(context)->started);
}

// Escape ends the run at the end of the frame in which it is first seen.
bool escape_seen(void*, display_side* d, int64_t) {
    return d->world->sync->escape_pressed.load(std::memory_order_acquire) != 0;
}

// The frame paced and shown. The workers start the next frame's phases as soon as the picture
// is complete: they touch no pixel, so the sleep and the presentation overlap them.
void frame_paced_and_shown(void* context, display_side* d, int64_t) {
    timespec drawn;
    clock_gettime(CLOCK_MONOTONIC, &drawn);
    // Whether this frame slept decides how the next frame's waits are made: it is seen from
    // every thread's next wait on.
    const bool slept = sleep_remaining(static_cast<pacing*>(context)->started, drawn,
                                       d->world->workers[0].period_us);
    d->world->paced.store(slept ? 1 : 0, std::memory_order_relaxed);
    graphics_present(d->g);
}

// No window: take the workers through one frame with nothing to draw, the last, so that they
// leave, and let the escape watcher past its wait; it finds stop set and polls nothing.
void* display_abandon(worker* w) {
    std::fputs("Graphic mode initialization failed!\n", stderr);
    display_side d;
    display_side_start(&d, w->world, nullptr);
    display_side_run(&d, 1, nullptr);
    sem_post(&w->sync->sem_escape);
    return w;
}

}  // namespace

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
    const frame_hooks shown{&p, frame_started, escape_seen, frame_paced_and_shown};
    display_side_run(&d, INT64_MAX, &shown);
    graphics_free(g);
    return nullptr;
}

}  // namespace blobule

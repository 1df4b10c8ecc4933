#include <cstdio>

#include "display.h"
#include "frame.h"

namespace blobule {

namespace {

// No window: take the workers through one frame with nothing to draw and stop set, so that they
// leave, and let the escape watcher past its wait; it finds stop set and polls nothing. Stop is
// set just before the frame's last wait, as in a normal last frame: set earlier, a worker still
// starting would see it, leave before its first frame and hold every other thread at a barrier
// for ever.
void* display_abandon(worker* w) {
    std::fputs("Graphic mode initialization failed!\n", stderr);
    display_side d;
    display_side_start(&d, w, nullptr);
    frame_begin(&d);
    frame_apply(&d);
    frame_draw(&d);
    w->sync->stop = 1;
    frame_end(&d);
    sem_post(&w->sync->sem_escape);
    return w;
}

// One frame, paced and shown. The workers start the next frame's phases as soon as the picture
// is complete: they touch no pixel, so the sleep and the presentation overlap them.
void display_frame_shown(display_side* d) {
    struct sync* sync = d->w->sync;
    timespec started, drawn;
    clock_gettime(CLOCK_MONOTONIC, &started);
    frame_begin(d);
    frame_apply(d);
    frame_draw(d);
    if (sync->escape_pressed.load(std::memory_order_acquire))
        sync->stop = 1;
    frame_end(d);
    clock_gettime(CLOCK_MONOTONIC, &drawn);
    // Whether this frame slept decides how the next frame's waits are made: it is seen from
    // every thread's next wait on.
    const bool slept = sleep_remaining(started, drawn, d->w->period_us);
    sync->paced.store(slept ? 1 : 0, std::memory_order_relaxed);
    graphics_present(d->g);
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
    display_side_start(&d, w, g);
    while (!w->sync->stop)
        display_frame_shown(&d);
    graphics_free(g);
    return nullptr;
}

}  // namespace blobule

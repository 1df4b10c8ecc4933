#include <cstdio>

#include "display.h"

namespace blobule {

namespace {

// No window: let the workers through one frame's waits so that they see stop and leave, and
// let the escape watcher past its wait; it finds stop set and polls nothing. Stop is set
// between the two waits, as in a normal last frame: set earlier, a worker still starting would
// see it, leave before its first frame and hold every other thread at a barrier for ever.
void* display_abandon(worker* w) {
    std::fputs("Graphic mode initialization failed!\n", stderr);
    struct sync* sync = w->sync;
    pthread_barrier_wait(&sync->display_barrier);
    sync->stop = 1;
    pthread_barrier_wait(&sync->display_barrier);
    sem_post(&sync->sem_escape);
    return w;
}

void display_frame_shown(graphics* g, worker* w) {
    struct sync* sync = w->sync;
    timespec frame_start, frame_end;
    clock_gettime(CLOCK_MONOTONIC, &frame_start);
    pthread_barrier_wait(&sync->display_barrier);
    display_frame(g, w);
    clock_gettime(CLOCK_MONOTONIC, &frame_end);
    sleep_remaining(frame_start, frame_end, w->period_us);
    graphics_present(g);
    if (sync->escape_pressed.load(std::memory_order_acquire))
        sync->stop = 1;
    pthread_barrier_wait(&sync->display_barrier);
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
    while (!w->sync->stop)
        display_frame_shown(g, w);
    graphics_free(g);
    return nullptr;
}

}  // namespace blobule

#include "run.h"

#include "fatal.h"

namespace blobule {

namespace {

[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

}  // namespace

void* worker_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    const int32_t t = thread_plan_worker_thread(&w->world->plan, w->number);
    // A thread whose share another runs ends without looking at stop, which the display thread
    // may be writing by then. Stop is set before the threads start when no frame is to run.
    if (t < 0 || w->sync->stop)
        return nullptr;
    frame_clock_start(&w->world->threads[t].clock);
    do
        frame_worker(w);
    while (!w->sync->stop);
    return nullptr;
}

void run_workers_start(run* r) {
    worker* workers = r->world->workers;
    const int32_t workers_nb = workers[0].workers_nb;
    r->worker_threads.resize(static_cast<size_t>(workers_nb));
    for (int32_t i = 0; i < workers_nb; i++)
        if (pthread_create(&r->worker_threads[i], nullptr, worker_main, &workers[i]) != 0)
            thread_failed("pthread_create workers failed!");
}

void run_start(run* r, worker* workers, graphics* g, int64_t frames_nb) {
    r->world = workers[0].world;
    r->frames_nb = frames_nb;
    r->windowed = false;
    // Set before the threads start, stop keeps them from their first frame. Cleared, it lets a
    // world run again once an earlier run of it has ended.
    workers[0].sync->stop = frames_nb == 0 ? 1 : 0;
    display_side_start(&r->display, r->world, g);
    // Counted from the crossings of WB made so far, which a world that ran before has made: the
    // next, once the workers start, is this run's first.
    r->display.phases_seen = workers[0].sync->workers_barrier.generation.load();
    run_workers_start(r);
}

void run_frames(run* r, const frame_hooks* hooks) {
    display_side_run(&r->display, r->frames_nb, hooks);
}

void* run_join(run* r) {
    if (r->windowed && pthread_join(r->escape_thread, nullptr) != 0)
        thread_failed("pthread_join stop failed!");
    for (pthread_t thread : r->worker_threads)
        if (pthread_join(thread, nullptr) != 0)
            thread_failed("pthread_join workers failed!");
    void* display_result = nullptr;
    if (r->windowed && pthread_join(r->display_thread, &display_result) != 0)
        thread_failed("pthread_join display failed!");
    return display_result;
}

}  // namespace blobule

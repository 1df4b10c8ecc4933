#include "run.h"

#include "fatal.h"
#include "simulation.h"

namespace blobule {

namespace {

[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

}  // namespace

void run_workers_start(run* r) {
    const int32_t workers_nb = r->workers[0].workers_nb;
    r->worker_threads.resize(static_cast<size_t>(workers_nb));
    for (int32_t i = 0; i < workers_nb; i++)
        if (pthread_create(&r->worker_threads[i], nullptr, worker_main, &r->workers[i]) != 0)
            thread_failed("pthread_create workers failed!");
}

void run_start(run* r, worker* workers, graphics* g, int64_t frames_nb) {
    r->workers = workers;
    r->frames_nb = frames_nb;
    r->windowed = false;
    // Set before the threads start, stop keeps them from their first frame. Cleared, it lets a
    // world run again once an earlier run of it has ended.
    workers[0].sync->stop = frames_nb == 0 ? 1 : 0;
    display_side_start(&r->display, &workers[0], g);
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

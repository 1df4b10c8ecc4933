#include "run.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fatal.h"
#include "thread_limit.h"

namespace blobule {

namespace {

[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

// A thread whose share another runs ends at once: its stack needs room for that alone, and with
// the default of several megabytes, thousands of workers would take gigabytes of address space.
constexpr size_t idle_stack_bytes = 64 * 1024;

// The line of a worker's thread that could not be started, and when the machine refused it, a
// second one naming the worker and the limit.
[[noreturn]] void worker_thread_failed(int32_t worker, int32_t workers_nb, int error) {
    std::string message = "pthread_create workers failed!";
    if (error == EAGAIN) {
        const std::string limit =
            thread_limit_reached(std::max<size_t>(idle_stack_bytes, PTHREAD_STACK_MIN));
        message += "\nthe thread of worker " + std::to_string(worker) + " of " +
                   std::to_string(workers_nb) + " could not be started (" + std::strerror(error) +
                   (limit.empty() ? "), though no limit of the machine on threads is reached"
                                  : "): " + limit);
    }
    thread_failed(message.c_str());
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
    pthread_attr_t idle;
    pthread_attr_init(&idle);
    pthread_attr_setstacksize(&idle, std::max<size_t>(idle_stack_bytes, PTHREAD_STACK_MIN));
    for (int32_t i = 0; i < workers_nb; i++) {
        const bool runs = thread_plan_worker_thread(&r->world->plan, i) >= 0;
        const int error =
            pthread_create(&r->worker_threads[i], runs ? nullptr : &idle, worker_main, &workers[i]);
        if (error != 0)
            worker_thread_failed(i, workers_nb, error);
    }
    pthread_attr_destroy(&idle);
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

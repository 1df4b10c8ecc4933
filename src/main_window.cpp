// The window program: command line, then run control. The main thread builds the world, starts
// every thread, and then only waits for them.
#include <pthread.h>

#include <vector>

#include "display.h"
#include "escape.h"
#include "fatal.h"
#include "frame.h"
#include "init.h"
#include "main.h"
#include "simulation.h"

namespace blobule {

namespace {

// Threads already started end with the process.
[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

}  // namespace

int run_control(const args* a) {
    uint32_t seed = a->seed;
    worker* workers =
        workers_init(a->workers, a->width, a->height, &seed, a->freq, a->cells, a->initial_food,
                     a->prob_change_dir, a->prob_resurrection, a->prob_new_food);
    // The display thread sleeps and presents between frames: it runs no worker's share, so that
    // no phase ever waits for either.
    frame_threads_plan(workers[0].sync, a->workers, true);
    std::vector<pthread_t> worker_threads(static_cast<size_t>(a->workers));
    pthread_t display_thread, escape_thread;
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_create(&worker_threads[i], nullptr, worker_main, &workers[i]) != 0)
            thread_failed("pthread_create workers failed!");
    if (pthread_create(&display_thread, nullptr, display_main, &workers[0]) != 0)
        thread_failed("pthread_create display failed!");
    if (pthread_create(&escape_thread, nullptr, escape_main, workers[0].sync) != 0)
        thread_failed("pthread_create stop failed!");

    if (pthread_join(escape_thread, nullptr) != 0)
        thread_failed("pthread_join stop failed!");
    for (int32_t i = 0; i < a->workers; i++)
        if (pthread_join(worker_threads[i], nullptr) != 0)
            thread_failed("pthread_join workers failed!");
    void* display_result;
    if (pthread_join(display_thread, &display_result) != 0)
        thread_failed("pthread_join display failed!");
    workers_free(workers);
    return display_result == nullptr ? 0 : 1;
}

}  // namespace blobule

int main(int argc, char** argv) {
    blobule::args a;
    if (const int status = blobule::args_read(&a, argc - 1, argv + 1); status != 0)
        return status;
    return blobule::run_control(&a);
}

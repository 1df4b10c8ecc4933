// The window program: command line, then run control. The main thread builds the world, starts
// every thread, and then only waits for them.
#include <cstdlib>

#include "graphics.h"
#include "init.h"
#include "main.h"
#include "run.h"

namespace blobule {

namespace {

// Builds the world, runs the threads until Escape, releases the world; the exit status.
int run_control(const args* a) {
    uint32_t seed = a->seed;
    worker* workers =
        workers_init(a->workers, a->width, a->height, &seed, a->freq, a->cells, a->initial_food,
                     a->prob_change_dir, a->prob_resurrection, a->prob_new_food);
    run r;
    run_window_start(&r, workers);
    void* display_result = run_join(&r);
    workers_free(workers);
    return display_result == nullptr ? 0 : 1;
}

}  // namespace

}  // namespace blobule

int main(int argc, char** argv) {
    blobule::args a;
    if (const int status = blobule::args_read(&a, argc - 1, argv + 1); status != 0)
        return status;
    const int status = blobule::run_control(&a);
    // Every thread is joined and the world released: only the libraries' exit handlers are left.
    if (blobule::graphics_connection_broken())
        std::_Exit(status);
    return status;
}

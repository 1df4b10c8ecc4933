#include "display.h"
#include "escape.h"
#include "fatal.h"
#include "run.h"

namespace blobule {

void run_window_start(run* r, worker* workers) {
    r->world = workers[0].world;
    r->frames_nb = INT64_MAX;
    r->windowed = true;
    // The display thread sleeps and presents between frames: it runs no worker's share, so that
    // no phase ever waits for either.
    run_plan_start(r->world, true, r->frames_nb);
    run_workers_start(r);
    if (pthread_create(&r->display_thread, nullptr, display_main, &workers[0]) != 0)
        fatal_message("pthread_create display failed!", 1);
    if (pthread_create(&r->escape_thread, nullptr, escape_main, workers[0].sync) != 0)
        fatal_message("pthread_create stop failed!", 1);
    // Named for top -H; a name that cannot be given changes nothing else.
    pthread_setname_np(r->display_thread, "blobule display");
    pthread_setname_np(r->escape_thread, "blobule escape");
}

}  // namespace blobule

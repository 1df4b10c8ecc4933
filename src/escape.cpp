#include "escape.h"

#include <SDL.h>
#include <unistd.h>

#include <cerrno>

#include "graphics.h"
#include "init.h"

namespace blobule {

void* escape_main(void* arg) {
    auto* sync = static_cast<struct sync*>(arg);
    while (sem_wait(&sync->sem_escape) != 0 && errno == EINTR) {
    }
    // Posted with stop already set: the window never came up, and there is nothing to poll.
    if (sync->stop)
        return nullptr;
    while (!sync->escape_pressed.load(std::memory_order_acquire)) {
        if (read_key() == SDLK_ESCAPE)
            sync->escape_pressed.store(1, std::memory_order_release);
        usleep(500000);
    }
    return nullptr;
}

}  // namespace blobule

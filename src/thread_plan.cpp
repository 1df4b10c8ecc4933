#include "thread_plan.h"

#include <algorithm>

namespace blobule {

namespace {

// A barrier whose last thread has lost its core stalls every thread that waits there, so the
// threads of a frame leave a core to whatever else the machine runs; on a small machine every
// core counts more than the one left to spare.
int32_t frame_threads_nb(int32_t workers_nb, int32_t cores_nb) {
    const int32_t threads_nb = cores_nb > 2 ? cores_nb - 1 : cores_nb;
    return static_cast<int32_t>(
        std::max<int64_t>(1, std::min<int64_t>(int64_t{workers_nb} + 1, threads_nb)));
}

}  // namespace

thread_plan thread_plan_make(int32_t workers_nb, int32_t cores_nb, bool display_free) {
    const int32_t threads_nb = frame_threads_nb(workers_nb, cores_nb);
    thread_plan p{};
    p.display_in_team = !display_free && threads_nb <= workers_nb;
    p.team_nb = p.display_in_team ? threads_nb : std::min(workers_nb, std::max(1, threads_nb - 1));
    p.crew_nb = thread_plan_threads_nb(&p);
    return p;
}

int32_t thread_plan_threads_max(int32_t workers_nb, int32_t cores_nb) {
    const thread_plan shared = thread_plan_make(workers_nb, cores_nb, false);
    const thread_plan free = thread_plan_make(workers_nb, cores_nb, true);
    return std::max(thread_plan_threads_nb(&shared), thread_plan_threads_nb(&free));
}

thread_plan thread_plan_alone() {
    return thread_plan{1, true, 1};
}

}  // namespace blobule

#include "thread_plan.h"

#include <algorithm>

namespace blobule {

thread_plan thread_plan_make(int32_t workers_nb, int32_t threads_nb, bool display_free) {
    const int64_t most = int64_t{workers_nb} + 1;
    const auto n =
        static_cast<int32_t>(std::clamp<int64_t>(threads_nb, display_free ? 2 : 1, most));
    thread_plan p{};
    p.frame = 1;
    p.display_in_team = !display_free && n <= workers_nb;
    p.team_nb = p.display_in_team ? n : n - 1;
    p.crew_nb = n;
    return p;
}

// At least two, so that a display thread kept out of the team has a team.
int32_t thread_plan_threads_max(int32_t workers_nb, int32_t cores_nb) {
    return static_cast<int32_t>(
        std::max<int64_t>(2, std::min<int64_t>(int64_t{workers_nb} + 1, cores_nb)));
}

// A barrier whose last thread has lost its core stalls every thread that waits there; on a
// small machine every core counts more than the one left to spare.
int32_t thread_plan_threads_first(int32_t workers_nb, int32_t cores_nb) {
    const int32_t spare_nb = cores_nb > 2 ? 1 : 0;
    return static_cast<int32_t>(
        std::max<int64_t>(1, std::min<int64_t>(int64_t{workers_nb} + 1, cores_nb - spare_nb)));
}

thread_plan thread_plan_alone() {
    return thread_plan{1, 1, true, 1, false};
}

}  // namespace blobule

// Plans that a test gives a threaded run in place of those that the frames' measures would choose,
// through what the programs use to fix a team: the world's threads, fixed before the run for its
// first frame, and again in each frame before D5 for the next (run_threads_fix).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "frame.h"
#include "init.h"
#include "run.h"

namespace blobule::fixtures {

struct plans_given {
    // The threads of the run's frames in turn, over again from the first once all are used; never
    // more than the world keeps. None: the plans follow what the frames measure.
    std::vector<int32_t> threads;
    const frame_hooks* inner = nullptr;  // the test's own hooks, called first
    world* w = nullptr;
};

inline void plans_given_fix(const plans_given* p, int64_t frame) {
    const auto n = static_cast<int64_t>(p->threads.size());
    if (n == 0)
        return;
    run_threads_fix(p->w, std::min(p->threads[static_cast<size_t>(frame % n)], p->w->threads_nb));
}

// Before run_start: the plan of the run's first frame.
inline void plans_given_start(plans_given* p, world* w) {
    p->w = w;
    plans_given_fix(p, 0);
}

// The hooks of the run: the test's, then the next frame's plan.
inline frame_hooks plans_given_hooks(plans_given* p) {
    return frame_hooks{p,
                       [](void* context, display_side* d, int64_t frame) {
                           const frame_hooks* inner = static_cast<plans_given*>(context)->inner;
                           if (inner != nullptr && inner->begun != nullptr)
                               inner->begun(inner->context, d, frame);
                       },
                       [](void* context, display_side* d, int64_t frame) {
                           const auto* p = static_cast<plans_given*>(context);
                           const bool last = p->inner != nullptr && p->inner->still != nullptr &&
                                             p->inner->still(p->inner->context, d, frame);
                           plans_given_fix(p, frame + 1);
                           return last;
                       },
                       [](void* context, display_side* d, int64_t frame) {
                           const frame_hooks* inner = static_cast<plans_given*>(context)->inner;
                           if (inner != nullptr && inner->shown != nullptr)
                               inner->shown(inner->context, d, frame);
                       }};
}

}  // namespace blobule::fixtures

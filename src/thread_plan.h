// Who runs a frame: how many threads run the workers' shares (the team), whether the display
// thread is one of them, and how many of the frame's threads apply the events and draw (the
// crew). The world holds one plan (init.h), which every thread reads as its frame begins.
//
// The frame's threads are numbered from 0, the display thread first; the same numbers name the
// crew's members, so the crew is always the first crew_nb threads. Team thread t runs the shares
// t, t + team_nb, t + 2 team_nb, ..., each with its own generator and in its own order, so that
// which thread runs a share never shows in what the share does. With the display thread in the
// team it is team thread 0; otherwise team thread t is frame thread t + 1. Either way worker t's
// own thread is team thread t, but for worker 0's when the display thread runs its share; the
// threads of the workers past the team run no frame at all.
#pragma once

#include <cstdint>

namespace blobule {

struct thread_plan {
    int32_t team_nb;       // threads that run the workers' shares; workers_barrier counts them
    bool display_in_team;  // else the display thread only joins phase 2
    int32_t crew_nb;       // the first crew_nb frame threads apply and draw; the crew's barrier
};

// Every thread of a frame: display_barrier counts them.
inline int32_t thread_plan_threads_nb(const thread_plan* p) {
    return p->team_nb + (p->display_in_team ? 0 : 1);
}

// The plan of a world of workers_nb workers on cores_nb cores: a thread a worker and the display
// thread, as long as they leave a core to spare (on a machine of more than two), otherwise as
// many as do. With display_free the display thread runs no share, for a display thread that
// paces and presents: then the phases never wait for it. The crew is every thread; the world
// makes it no larger than its drawing is worth.
thread_plan thread_plan_make(int32_t workers_nb, int32_t cores_nb, bool display_free);
// The most threads that a plan of thread_plan_make may have for these workers and cores.
int32_t thread_plan_threads_max(int32_t workers_nb, int32_t cores_nb);
// One thread that does everything, for a world stepped on the calling thread alone.
thread_plan thread_plan_alone();

// The frame thread that team thread t is.
inline int32_t thread_plan_team_thread(const thread_plan* p, int32_t t) {
    return t + (p->display_in_team ? 0 : 1);
}
// The frame thread that worker i's own thread is, or -1 when that thread runs no frame: another
// thread runs share i.
inline int32_t thread_plan_worker_thread(const thread_plan* p, int32_t i) {
    if (i >= p->team_nb || (p->display_in_team && i == 0))
        return -1;
    return thread_plan_team_thread(p, i);
}

}  // namespace blobule

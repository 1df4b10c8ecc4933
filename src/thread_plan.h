// Who runs a frame: how many threads take part (the frame's threads), how many of them run the
// workers' shares (the team), whether the display thread is one of those, and how many apply the
// events and draw (the crew). The world holds one plan (init.h), which every thread reads as its
// frame begins; between frames the run may choose another (team_control.h), so the plan also
// names the frame it is for.
//
// The threads a world keeps are numbered from 0: the display thread, then worker i's own thread
// as thread i + 1, as many as any plan of the world may have. A plan of n threads takes the first
// n, and the others sleep until a plan takes them again; the crew is always the first crew_nb.
// With the display thread in the team it is team thread 0; otherwise team thread t is frame
// thread t + 1. Team thread t has the shares t, t + team_nb, t + 2 team_nb, ... as its own and runs
// them first, then takes any share that another team thread has not begun: each share keeps its
// own generator and its cells' order whoever runs it, so which thread runs it never shows in what
// it does.
#pragma once

#include <cstdint>

namespace blobule {

struct thread_plan {
    int64_t frame;         // the frame the plan is for, from 1
    int32_t team_nb;       // threads that run the workers' shares; workers_barrier counts them
    bool display_in_team;  // else the display thread only joins phase 2
    int32_t crew_nb;       // the first crew_nb frame threads apply and draw; the crew's barrier
    bool measured;         // the frame ends a window of the team's choice: its threads measure it
};

// Every thread of a frame: display_barrier counts them.
inline int32_t thread_plan_threads_nb(const thread_plan* p) {
    return p->team_nb + (p->display_in_team ? 0 : 1);
}

// The plan of threads_nb frame threads for a world of workers_nb workers, its crew every thread
// (the world makes it no larger than its drawing is worth). The display thread runs shares
// when the workers are at least as many as the threads, unless display_free keeps it out of the
// team, for a display thread that paces and presents: then the phases never wait for it, and a
// plan has at least two threads.
thread_plan thread_plan_make(int32_t workers_nb, int32_t threads_nb, bool display_free);
// The frame threads a world of workers_nb workers keeps on cores_nb cores: a thread a worker and
// the display thread, no more than the cores, but two at least.
int32_t thread_plan_threads_max(int32_t workers_nb, int32_t cores_nb);
// The frame threads a run starts with: as many as are kept, but one core left to whatever else
// the machine runs, on a machine of more than two.
int32_t thread_plan_threads_first(int32_t workers_nb, int32_t cores_nb);
// One thread that does everything, for a world stepped on the calling thread alone.
thread_plan thread_plan_alone();

// The frame thread that team thread t is.
inline int32_t thread_plan_team_thread(const thread_plan* p, int32_t t) {
    return t + (p->display_in_team ? 0 : 1);
}
// The team thread that frame thread f is, or -1 when it runs no share.
inline int32_t thread_plan_team_of(const thread_plan* p, int32_t f) {
    const int32_t t = f - (p->display_in_team ? 0 : 1);
    return t < p->team_nb ? t : -1;
}

}  // namespace blobule

// A run of a world, from the start of its threads to their join: the one place where they are
// started and joined, for the window program, blobule-headless, the benchmarks and the tests.
//
// Every run has a thread a worker, each running worker_main with its own record, in index order;
// those that no plan of the world may have (thread_plan.h) end at once, and the others sleep
// through the frames whose plan leaves them out. The window
// program's run also has the display thread, which runs display_main with workers[0] and paces
// and shows the frames itself, and the escape watcher; in any other run the calling thread is
// the display side, and runs the frames (run_frames). The threads are joined in one order: the
// escape watcher, the workers in index order, then the display thread.
//
// A thread that cannot be started or joined ends the process at once, with its message and
// status 1: threads already started may still be using the world, which then cannot be
// released.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "frame.h"
#include "graphics.h"
#include "init.h"

namespace blobule {

struct run {
    struct world* world;
    int64_t frames_nb;
    std::vector<pthread_t> worker_threads;  // in index order
    // The window program's: the display thread and the escape watcher are threads of the run.
    bool windowed;
    pthread_t display_thread;
    pthread_t escape_thread;
    display_side display;  // the calling thread's side of the frames, in a run without a window
};

// The body of worker w's thread: the frames whose plans take its frame thread, until the roster
// ends the run, or nothing when no plan of the world has that thread.
void* worker_main(void* arg);

// The workers' threads started, for a run of frames_nb frames whose display side is the calling
// thread, drawing into g (running no share if the world's display_free says so); with none, the
// threads end at once, and the world stays as it is. A world may have several such runs, one
// after the other, each going on from where the last left it.
void run_start(run* r, struct world* w, graphics* g, int64_t frames_nb);
// The window program's run: the workers' threads, the display thread and the escape watcher,
// started in that order; the display thread runs no worker's share. Until Escape.
void run_window_start(run* r, worker* workers);
// The start of every run: a thread a worker, in index order.
void run_workers_start(run* r);
// Before the threads start: the plan of the first frame, and from there a plan that follows what
// the frames measure, unless the world's threads are fixed. With display_free the display thread
// runs no share. A run of frames_nb frames, enough of them, first looks a short while at
// how busy its cores are.
void run_plan_start(struct world* w, bool display_free, int64_t frames_nb);
// The most frame threads a world of workers_nb workers keeps on this machine: what a team that
// the user fixes may have.
int32_t run_threads_most(int32_t workers_nb);
// Every frame of the world's runs from now on has threads_nb threads (from 1 to
// run_threads_most), whatever the cores or the frames measure: a team the user fixes. Before a
// run, or by its display side in a frame before D5 (a still hook): then from the next frame on,
// since the last thread to arrive at D5 makes that frame's plan.
void run_threads_fix(struct world* w, int32_t threads_nb);
// The frames of a run_start run on the calling thread, hooks called in each (frame.h), until
// frames_nb have run or a hook ends the run.
void run_frames(run* r, const frame_hooks* hooks);
// Every thread of the run joined in order; the display thread's result in a windowed run (null
// after a normal end), null otherwise.
void* run_join(run* r);

}  // namespace blobule

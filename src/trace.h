// A timeline of a run for a trace viewer: every step and every wait of every thread of the frame
// in every frame, one track per thread, written as Chrome trace-event JSON (Perfetto's UI and
// chrome://tracing open it). Each event is a complete slice named after its step, with the
// frame's number as its argument; a counter gives the threads of each frame. Within a thread's
// phase 1, a slice "share N" of category "share" (argument "worker") for each worker's share it
// ran, so that the trace says which thread ran whose share in each frame.
//
// Each thread adds to its own track only, from its frame clock (trace_ring.h). The writer
// empties every track once a frame, while the team runs its phases and the display thread would
// only wait, so the rings never hold more than a few frames.
#pragma once

#include <cstdint>
#include <cstdio>

#include "trace_ring.h"

namespace blobule {

struct world;

struct trace {
    int32_t tracks_nb;
    trace_track* tracks;
    FILE* file;         // where the writer writes, from trace_start on
    int64_t origin_ns;  // the time shown as 0
    int error;          // why the first write failed, 0 while none has; nothing is written after
};

// Null if memory is short; tracks named "track N" until trace_tracks_attach.
trace* trace_alloc(int32_t tracks_nb);
// A track for each thread that w keeps for its frames, by frame thread number, handed to that
// thread's clock and named after it: the display thread, or worker i's own thread, and its place
// in the crew when it draws. Before the threads start; the trace has as many tracks as w keeps
// threads. The display thread's track also gives the threads of each frame's plan, which the
// trace shows as a counter, "threads".
void trace_tracks_attach(trace* t, world* w);
void trace_free(trace* t);

// By the writer. The head of the JSON and the names of the process and the tracks, before any
// thread adds to a track; every event added since the last call; then, once every thread has
// stopped adding, the rest and the end. A failed write shows in the file's error flag.
void trace_start(trace* t, FILE* file, const char* process_name);
void trace_write_pending(trace* t);
void trace_finish(trace* t);

}  // namespace blobule

// A timeline of a run for a trace viewer: every step and every wait of every thread in every
// frame, one track per thread, written as Chrome trace-event JSON (Perfetto's UI and
// chrome://tracing open it). Each event is a complete slice named after its step, with the
// frame's number as its argument.
//
// Each thread adds to its own track only, from its frame clock, without a lock: a track is a
// ring that its thread fills and one writing thread empties, handing the events over through
// two counters. The writer empties every track once a frame, while the workers run their
// phases and the display thread would only wait, so the rings never hold more than a few
// frames; an event that finds its ring full all the same is dropped and counted, and the
// trace says how many were.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace blobule {

struct worker;

struct trace_event {
    int64_t begin_ns;  // CLOCK_MONOTONIC
    int64_t end_ns;
    int64_t frame;  // from 1
    int32_t step;   // a frame_step
};

inline constexpr int32_t trace_track_room = 1024;  // events; a power of two

struct trace_track {
    trace_event* events;          // a ring of trace_track_room events
    std::atomic<uint64_t> added;  // by the track's thread
    std::atomic<uint64_t> taken;  // by the writer
    std::atomic<uint64_t> lost;   // events the track's thread found no room for
    char name[96];
};

struct trace {
    int32_t tracks_nb;
    trace_track* tracks;
    FILE* file;         // where the writer writes, from trace_start on
    int64_t origin_ns;  // the time shown as 0
    int error;          // why the first write failed, 0 while none has; nothing is written after
};

// Null if memory is short. Track 0 is the display thread's, track i + 1 worker i's.
trace* trace_alloc(int32_t workers_nb);
// Each track named after what its thread does in a frame of these workers: the shares it runs,
// and its place in the drawing crew; a worker whose share another thread runs says which.
void trace_tracks_name(trace* t, const worker* workers);
void trace_free(trace* t);

// By the track's thread: one step or wait of one frame.
void trace_add(trace_track* track, int32_t step, int64_t frame, int64_t begin_ns, int64_t end_ns);

// By the writer. The head of the JSON and the names of the process and the tracks, before any
// thread adds to a track; every event added since the last call; then, once every thread has
// stopped adding, the rest and the end. A failed write shows in the file's error flag.
void trace_start(trace* t, FILE* file, const char* process_name);
void trace_write_pending(trace* t);
void trace_finish(trace* t);

}  // namespace blobule

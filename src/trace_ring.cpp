/*
 * Fills a track's ring: an event is checked for room, written to its slot, then published by
 * advancing added.
 */
#include "trace_ring.h"

namespace blobule {

// Lets a mask replace the remainder: count 1030 & 1023 gives slot 6.
static_assert((trace_track_room & (trace_track_room - 1)) == 0);

namespace {

// Kept unless fewer than reserve + 1 places are free.
void event_add(trace_track* track, const trace_event& e, uint64_t reserve = 0) {
    const uint64_t added = track->added.load(std::memory_order_relaxed);
    // The counts run on without wrapping at the ring's size, so their difference is the events
    // held; with reserve 64, refusal starts at 960.
    if (added - track->taken.load(std::memory_order_acquire) + reserve >= trace_track_room) {
        track->lost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    track->events[added & (trace_track_room - 1)] = e;
    // Release order: whoever acquires the new count sees the whole event.
    track->added.store(added + 1, std::memory_order_release);
}

}  // namespace

void trace_add(trace_track* track, int32_t step, int64_t frame, int64_t begin_ns, int64_t end_ns) {
    event_add(track, trace_event{begin_ns, end_ns, frame, step, 0});
}

void trace_share(trace_track* track, int64_t frame, int64_t begin_ns, int64_t end_ns,
                 int32_t share) {
    event_add(track, trace_event{begin_ns, end_ns, frame, trace_step_share, share},
              trace_share_reserve);
}

void trace_count(trace_track* track, int32_t counter, int64_t frame, int64_t at_ns, int32_t value) {
    event_add(track, trace_event{at_ns, at_ns, frame, counter, value});
}

}  // namespace blobule

#include "frame.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <ctime>
#include <iterator>

#include "display.h"
#include "simulation.h"
#include "trace.h"

namespace blobule {

namespace {

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void step_done(frame_clock* clock, frame_step step) {
    const int64_t now = now_ns();
    clock->spent_ns[step] += now - clock->mark_ns;
    if (clock->track != nullptr)
        trace_add(clock->track, step, clock->frame, clock->mark_ns, now);
    clock->mark_ns = now;
}

void wait_done(frame_clock* clock, barrier* b, frame_step step, const struct sync* sync) {
    if (sync->paced.load(std::memory_order_relaxed)) {
        barrier_hint sleep_at_once{INT64_MAX};
        barrier_wait(b, &sleep_at_once);
    } else {
        barrier_wait(b, &clock->hints[step]);
    }
    step_done(clock, step);
}

// The drawing steps, the same for every thread of the crew; member 0 is the display thread.
// The members meet at the crew's own barrier; the other workers go straight to D5.
void frame_draw_share(draw_crew* crew, int32_t member, const board* b, frame_clock* clock,
                      const struct sync* sync) {
    if (member >= crew->members_nb)
        return;
    barrier* meet = &crew->meet;
    wait_done(clock, meet, step_wait_apply, sync);
    draw_count(crew, member, b);
    step_done(clock, step_count);
    wait_done(clock, meet, step_wait_count, sync);
    draw_place(crew, member, b);
    step_done(clock, step_place);
    wait_done(clock, meet, step_wait_place, sync);
    draw_strips(crew, member, b);
    step_done(clock, step_strips);
}

}  // namespace

const char* frame_step_name(frame_step step) {
    static const char* const names[] = {"phase 1", "wait WB", "phase 2", "wait D1",
                                        "apply",   "wait C2", "count",   "wait C3",
                                        "place",   "wait C4", "strips",  "wait D5"};
    static_assert(std::size(names) == frame_steps_nb, "a name for every step");
    return names[step];
}

// Every step listed, so that a new one cannot go unsorted.
bool frame_step_is_wait(frame_step step) {
    switch (step) {
        case step_wait_phase1:
        case step_wait_phases:
        case step_wait_apply:
        case step_wait_count:
        case step_wait_place:
        case step_wait_end:
            return true;
        case step_phase1:
        case step_phase2:
        case step_apply:
        case step_count:
        case step_place:
        case step_strips:
            return false;
        case frame_steps_nb:
            break;
    }
    assert(false);
    return false;
}

void frame_clock_start(frame_clock* clock) {
    trace_track* track = clock->track;
    *clock = frame_clock{};
    clock->track = track;
    clock->mark_ns = now_ns();
}

void frame_worker(worker* w) {
    struct sync* sync = w->sync;
    frame_clock* clock = w->clock;
    clock->frame++;
    worker_phase1(w);
    step_done(clock, step_phase1);
    wait_done(clock, &sync->workers_barrier, step_wait_phase1, sync);
    worker_phase2(w);
    step_done(clock, step_phase2);
    wait_done(clock, &sync->display_barrier, step_wait_phases, sync);
    frame_draw_share(w->crew, w->number + 1, w->board, clock, sync);
    wait_done(clock, &sync->display_barrier, step_wait_end, sync);
}

void display_side_start(display_side* d, worker* w, graphics* g) {
    d->w = w;
    d->g = g;
    d->eaten_nb = 0;
    d->clock = frame_clock{};
    frame_clock_start(&d->clock);
    // Seen by the crew from its first C2 on.
    w->crew->g = g;
}

void frame_begin(display_side* d) {
    d->clock.frame++;
    d->clock.mark_ns = now_ns();
    wait_done(&d->clock, &d->w->sync->display_barrier, step_wait_phases, d->w->sync);
}

void frame_apply(display_side* d) {
    d->eaten_nb = display_apply_events(d->w);
    cell_index_turn(d->w->board->index);
    step_done(&d->clock, step_apply);
}

void frame_draw(display_side* d) {
    frame_draw_share(d->w->crew, 0, d->w->board, &d->clock, d->w->sync);
}

void frame_end(display_side* d) {
    wait_done(&d->clock, &d->w->sync->display_barrier, step_wait_end, d->w->sync);
}

void frame_stats_collect(const display_side* d, frame_stats* s) {
    const worker* workers = d->w;
    const draw_crew* crew = workers[0].crew;
    *s = frame_stats{};
    s->eaten = d->eaten_nb;
    for (int32_t i = 0; i < crew->members_nb; i++) {
        s->alive += crew->members[i].alive_nb;
        s->mass_total += crew->members[i].mass_total;
        s->mass_max = std::max<int64_t>(s->mass_max, crew->members[i].mass_max);
    }
    for (int32_t i = 0; i < workers[0].workers_nb; i++) {
        s->food += workers[i].food_nb;
        s->resurrected += workers[i].counts.resurrected;
        s->food_eaten += workers[i].counts.food_eaten;
        s->food_spawned += workers[i].counts.food_spawned;
    }
}

}  // namespace blobule

#include "frame.h"

#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <ctime>
#include <iterator>

#include "apply.h"
#include "cell_index.h"
#include "display.h"
#include "queue.h"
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

// After a thread of the run has lost its core to another task, for this long no wait spins past
// a short while: the thread a barrier waits for may be waiting for a core itself, which a
// spinner would keep from it. Waits shorter than that, of threads that arrive nearly together,
// still spin through.
constexpr int64_t crowded_ns = 100'000'000;
constexpr int64_t crowded_wait_ns = 75'000;

// A wait at b: paced, it sleeps at once; otherwise it spins about as long as the same wait took
// last time, no longer than a short while on a crowded machine.
void frame_wait(frame_clock* clock, barrier* b, frame_step step, const struct sync* sync,
                const uint32_t* watched) {
    barrier_hint* hint = &clock->hints[step];
    const bool paced = sync->paced.load(std::memory_order_relaxed);
    barrier_hint made = paced ? barrier_hint{INT64_MAX} : *hint;
    if (!paced && clock->mark_ns < sync->crowded_until_ns.load(std::memory_order_relaxed))
        made.last_wait_ns = std::min(made.last_wait_ns, crowded_wait_ns);
    if (watched != nullptr)
        barrier_watch(b, *watched, &made);
    else
        barrier_wait(b, &made);
    // What a paced wait took says nothing of the hurried waits to come.
    if (!paced)
        *hint = made;
}

void wait_done(frame_clock* clock, barrier* b, frame_step step, const struct sync* sync) {
    frame_wait(clock, b, step, sync, nullptr);
    step_done(clock, step);
}

// Until this frame's phase 2 opens, for the display thread, which is no party to WB: the
// barrier's crossings are counted from the start of the run, one a frame.
void phase2_watch(frame_clock* clock, struct sync* sync) {
    frame_wait(clock, &sync->workers_barrier, step_wait_phase1, sync, &sync->phases_seen);
    sync->phases_seen++;
    step_done(clock, step_wait_phase1);
}

int64_t preemptions_nb() {
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

// Looks at a thread's switches are a system call: small frames look only now and then.
constexpr int64_t crowd_look_ns = 1'000'000;

// Once a frame on every thread: whether another task has taken its core since the last look.
void crowd_look(frame_clock* clock, struct sync* sync) {
    if (clock->mark_ns - clock->looked_ns < crowd_look_ns)
        return;
    clock->looked_ns = clock->mark_ns;
    const int64_t preempted_nb = preemptions_nb();
    if (preempted_nb != clock->preempted_nb) {
        clock->preempted_nb = preempted_nb;
        sync->crowded_until_ns.store(clock->mark_ns + crowded_ns, std::memory_order_relaxed);
    }
}

// Phase 1 to D1 for a thread of the frame: a runner's, which runs the shares runner,
// runner + runners_nb, ...; or with runner -1 the display thread's, which only joins phase 2.
void frame_phases(worker* workers, int32_t runner, frame_clock* clock, node_pool* pool,
                  victims_scratch* victims) {
    struct sync* sync = workers[0].sync;
    const int32_t workers_nb = workers[0].workers_nb;
    if (runner >= 0) {
        for (int32_t share = runner; share < workers_nb; share += sync->runners_nb)
            worker_phase1(&workers[share]);
        step_done(clock, step_phase1);
        wait_done(clock, &sync->workers_barrier, step_wait_phase1, sync);
    } else {
        phase2_watch(clock, sync);
    }
    phase2_chunks_take(workers, runner, sync->runners_nb, pool, victims);
    step_done(clock, step_phase2);
    if (runner >= 0) {
        for (int32_t share = runner; share < workers_nb; share += sync->runners_nb)
            worker_refresh(&workers[share]);
        step_done(clock, step_refresh);
    }
    wait_done(clock, &sync->display_barrier, step_wait_phases, sync);
}

// What the crew does between D1 and D5, the same for every member; member 0 is the display
// thread, which also keeps the queue. The other workers go straight to D5.
void frame_settle_share(worker* workers, int32_t member, frame_clock* clock, display_side* d) {
    draw_crew* crew = workers[0].crew;
    if (member >= crew->members_nb)
        return;
    struct sync* sync = workers[0].sync;
    board* b = workers[0].board;
    apply_crew* apply = workers[0].apply;
    barrier* meet = &crew->meet;
    wait_done(clock, meet, step_wait_apply, sync);
    int32_t first, last;
    draw_member_ids(crew, member, b, &first, &last);
    apply_cells(apply, workers[0].eaters, b->cells, first, last);
    step_done(clock, step_cells);
    draw_count(crew, member, b);
    step_done(clock, step_count);
    wait_done(clock, meet, step_wait_count, sync);
    if (d != nullptr) {
        d->eaten_nb = apply_events_nb(apply);
        apply_check(apply, b->cells, workers[0].queue);
        queue_rest(workers[0].queue);
        apply_rewind(apply);
    }
    draw_place(crew, member, b);
    step_done(clock, step_place);
    wait_done(clock, meet, step_wait_place, sync);
    draw_strips(crew, member, b);
    step_done(clock, step_strips);
}

void frame_apply_share(worker* workers, int32_t member, frame_clock* clock) {
    // A paced frame has time to spare: the display thread alone applies the events then, which
    // costs less CPU than the crew's meeting over them. It takes every chunk the others leave.
    if (member == 0 || !workers[0].sync->paced.load(std::memory_order_relaxed))
        apply_runs(workers[0].apply, member, workers[0].eaters, workers[0].board->cells);
    step_done(clock, step_apply);
}

}  // namespace

const char* frame_step_name(frame_step step) {
    static const char* const names[] = {"phase 1", "wait WB", "phase 2", "refresh", "wait D1",
                                        "apply",   "wait C2", "cells",   "count",   "wait C3",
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
        case step_refresh:
        case step_apply:
        case step_cells:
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

int32_t frame_threads_nb(int32_t workers_nb) {
    const int32_t cores = cores_available();
    // On a small machine every core counts more than the one left to spare.
    const int32_t threads_nb = cores > 2 ? cores - 1 : cores;
    return static_cast<int32_t>(
        std::max<int64_t>(1, std::min<int64_t>(int64_t{workers_nb} + 1, threads_nb)));
}

void frame_threads_plan(struct sync* sync, int32_t workers_nb, bool display_free) {
    const int32_t threads_nb = frame_threads_nb(workers_nb);
    const bool works = !display_free && threads_nb <= workers_nb;
    sync->display_works = works ? 1 : 0;
    sync->runners_nb = works ? threads_nb : std::min(workers_nb, std::max(1, threads_nb - 1));
    barrier_init(&sync->workers_barrier, sync->runners_nb);
    barrier_init(&sync->display_barrier, sync->runners_nb + (works ? 0 : 1));
}

bool frame_runs(const worker* w) {
    return w->number < w->sync->runners_nb && !(w->sync->display_works && w->number == 0);
}

int32_t frame_member_of(const worker* w) {
    return w->number + (w->sync->display_works ? 0 : 1);
}

void frame_clock_step(frame_clock* clock, frame_step step) {
    step_done(clock, step);
}

void frame_clock_start(frame_clock* clock) {
    trace_track* track = clock->track;
    *clock = frame_clock{};
    clock->track = track;
    clock->mark_ns = now_ns();
    clock->preempted_nb = preemptions_nb();
    clock->looked_ns = clock->mark_ns;
}

void frame_worker(worker* w) {
    assert(frame_runs(w));
    worker* workers = w - w->number;
    frame_clock* clock = w->clock;
    clock->frame++;
    const int32_t member = frame_member_of(w);
    frame_phases(workers, w->number, clock, w->events, w->victims);
    if (member < w->crew->members_nb)
        frame_apply_share(workers, member, clock);
    frame_settle_share(workers, member, clock, nullptr);
    wait_done(clock, &w->sync->display_barrier, step_wait_end, w->sync);
    crowd_look(clock, w->sync);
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

namespace {

void frame_begin(display_side* d) {
    d->clock.frame++;
    worker* w = d->w;
    d->clock.mark_ns = now_ns();
    if (w->sync->display_works)
        frame_phases(w, 0, &d->clock, w->events, w->victims);
    else
        frame_phases(w, -1, &d->clock, &w->queue->pools[w->workers_nb], w->eaters->spare_victims);
}

void frame_apply(display_side* d) {
    worker* w = d->w;
    apply_check_keep(w->apply, w->board->cells);
    eat_events_hold(w->eaters, w->queue);
    eater_table_rewind(w->eaters);
    cell_index_turn(w->board->index);
    frame_apply_share(w, 0, &d->clock);
}

void frame_draw(display_side* d) {
    frame_settle_share(d->w, 0, &d->clock, d);
}

void frame_end(display_side* d) {
    wait_done(&d->clock, &d->w->sync->display_barrier, step_wait_end, d->w->sync);
    crowd_look(&d->clock, d->w->sync);
}

}  // namespace

void display_side_run(display_side* d, int64_t frames_nb, const frame_hooks* hooks) {
    const frame_hooks none{};
    const frame_hooks* h = hooks != nullptr ? hooks : &none;
    struct sync* sync = d->w->sync;
    for (int64_t frame = 0; frame < frames_nb && !sync->stop; frame++) {
        if (h->begun != nullptr)
            h->begun(h->context, d, frame);
        frame_begin(d);
        frame_apply(d);
        frame_draw(d);
        bool last = frame == frames_nb - 1;
        if (h->settled != nullptr && h->settled(h->context, d, frame))
            last = true;
        // Set earlier, a worker still starting would see it, leave before its first frame and
        // hold every other thread at a barrier for ever.
        if (last)
            sync->stop = 1;
        frame_end(d);
        if (h->shown != nullptr)
            h->shown(h->context, d, frame);
    }
}

void frame_alone(worker* workers, graphics* g, frame_clock* clock) {
    const int32_t workers_nb = workers[0].workers_nb;
    board* b = workers[0].board;
    auto step_end = [clock](frame_step step) {
        if (clock != nullptr)
            step_done(clock, step);
    };
    if (clock != nullptr)
        clock->frame++;
    for (int32_t i = 0; i < workers_nb; i++)
        worker_phase1(&workers[i]);
    step_end(step_phase1);
    for (int32_t i = 0; i < workers_nb; i++)
        worker_phase2(&workers[i]);
    step_end(step_phase2);
    eat_events_apply(workers[0].queue, b);
    cell_index_turn(b->index);
    step_end(step_apply);
    board_draw_crew(workers[0].crew, g, b);
    step_end(step_strips);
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

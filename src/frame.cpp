#include "frame.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "apply.h"
#include "cell_index.h"
#include "display.h"
#include "monotonic.h"
#include "queue.h"
#include "simulation.h"

namespace blobule {

namespace {

// After a thread of the run has lost its core to another task, for this long no wait spins past
// a short while: the thread a barrier waits for may be waiting for a core itself, which a
// spinner would keep from it. Waits shorter than that, of threads that arrive nearly together,
// still spin through.
constexpr int64_t crowded_ns = 100'000'000;
constexpr int64_t crowded_wait_ns = 75'000;

// A wait at b: paced, it sleeps at once; otherwise it spins about as long as the same wait took
// last time, no longer than a short while on a crowded machine.
void frame_wait(frame_clock* clock, barrier* b, frame_step step, const world* w,
                const uint32_t* watched) {
    barrier_hint* hint = &clock->hints[step];
    const bool paced = w->paced.load(std::memory_order_relaxed);
    barrier_hint made = paced ? barrier_hint{INT64_MAX} : *hint;
    if (!paced && clock->mark_ns < w->crowded_until_ns.load(std::memory_order_relaxed))
        made.last_wait_ns = std::min(made.last_wait_ns, crowded_wait_ns);
    if (watched != nullptr)
        barrier_watch(b, *watched, &made);
    else
        barrier_wait(b, &made);
    // What a paced wait took says nothing of the hurried waits to come.
    if (!paced)
        *hint = made;
}

void wait_done(frame_clock* clock, barrier* b, frame_step step, const world* w) {
    frame_wait(clock, b, step, w, nullptr);
    frame_clock_step(clock, step);
}

// Looks at a thread's switches are a system call: small frames look only now and then.
constexpr int64_t crowd_look_ns = 1'000'000;

// Once a frame on every thread: whether another task has taken its core since the last look.
void crowd_look(frame_clock* clock, world* w) {
    if (clock->mark_ns - clock->looked_ns < crowd_look_ns)
        return;
    clock->looked_ns = clock->mark_ns;
    const int64_t preempted_nb = thread_preemptions_nb();
    if (preempted_nb != clock->preempted_nb) {
        clock->preempted_nb = preempted_nb;
        w->crowded_until_ns.store(clock->mark_ns + crowded_ns, std::memory_order_relaxed);
    }
}

// Phase 1 to D1 for frame thread t: team thread team's, which runs the shares team,
// team + team_nb, ...; or with team -1 that of a display thread out of the team, which only
// joins phase 2 once the team has crossed WB, its crossings counted in *phases_seen.
void frame_phases(world* w, const thread_plan* plan, frame_thread* t, int32_t team,
                  uint32_t* phases_seen) {
    struct sync* sync = w->sync;
    worker* workers = w->workers;
    const int32_t workers_nb = w->workers_nb;
    frame_clock* clock = &t->clock;
    if (team >= 0) {
        for (int32_t share = team; share < workers_nb; share += plan->team_nb)
            worker_phase1(&workers[share]);
        frame_clock_step(clock, step_phase1);
        wait_done(clock, &sync->workers_barrier, step_wait_phase1, w);
    } else {
        frame_wait(clock, &sync->workers_barrier, step_wait_phase1, w, phases_seen);
        (*phases_seen)++;
        frame_clock_step(clock, step_wait_phase1);
    }
    phase2_chunks_take(w, team, plan->team_nb, t->pool, t->victims);
    frame_clock_step(clock, step_phase2);
    if (team >= 0) {
        for (int32_t share = team; share < workers_nb; share += plan->team_nb)
            worker_refresh(&workers[share]);
        frame_clock_step(clock, step_refresh);
    }
    wait_done(clock, &sync->display_barrier, step_wait_phases, w);
}

void frame_apply_share(world* w, int32_t member, frame_clock* clock) {
    // A paced frame has time to spare: the display thread alone applies the events then, which
    // costs less CPU than the crew's meeting over them. It takes every chunk the others leave.
    if (member == 0 || !w->paced.load(std::memory_order_relaxed))
        apply_chunks(w->apply, member, w->eaters, w->board->cells);
    frame_clock_step(clock, step_apply);
}

// What a crew member does from the apply's end to D5; member 0 is the display thread, d, which
// also keeps the queue.
void frame_crew_share(world* w, int32_t member, frame_clock* clock, display_side* d) {
    draw_crew* crew = w->crew;
    board* b = w->board;
    apply_crew* apply = w->apply;
    barrier* meet = &crew->meet;
    wait_done(clock, meet, step_wait_apply, w);
    int32_t first, last;
    draw_member_ids(crew, member, b, &first, &last);
    apply_cells(apply, w->eaters, b->cells, first, last);
    frame_clock_step(clock, step_cells);
    draw_count(crew, member, b);
    frame_clock_step(clock, step_count);
    wait_done(clock, meet, step_wait_count, w);
    if (d != nullptr) {
        d->eaten_nb = apply_events_nb(apply);
        queue_rest(w->queue);
        apply_rewind(apply);
    }
    draw_place(crew, member, b);
    frame_clock_step(clock, step_place);
    wait_done(clock, meet, step_wait_place, w);
    draw_strips(crew, member, b);
    frame_clock_step(clock, step_strips);
}

}  // namespace

void frame_worker(worker* wk) {
    world* w = wk->world;
    const thread_plan plan = w->plan;
    const int32_t f = thread_plan_worker_thread(&plan, wk->number);
    assert(f > 0 && f < w->threads_nb);
    frame_thread* t = &w->threads[f];
    frame_clock* clock = &t->clock;
    clock->frame++;
    frame_phases(w, &plan, t, wk->number, nullptr);
    if (f < plan.crew_nb) {
        frame_apply_share(w, f, clock);
        frame_crew_share(w, f, clock, nullptr);
    }
    wait_done(clock, &w->sync->display_barrier, step_wait_end, w);
    crowd_look(clock, w);
}

void display_side_start(display_side* d, world* w, graphics* g) {
    d->world = w;
    d->g = g;
    d->eaten_nb = 0;
    d->phases_seen = 0;
    frame_clock_start(&w->threads[0].clock);
    // Seen by the crew from its first C2 on.
    w->crew->g = g;
}

namespace {

// The display thread's frame up to its still hook: its phases, the apply and its part of the
// drawing.
void display_frame(display_side* d) {
    world* w = d->world;
    const thread_plan plan = w->plan;
    frame_clock* clock = &w->threads[0].clock;
    clock->frame++;
    clock->mark_ns = monotonic_ns();
    frame_phases(w, &plan, &w->threads[0], plan.display_in_team ? 0 : -1, &d->phases_seen);
    eat_events_hold(w->eaters, w->queue);
    eater_table_rewind(w->eaters);
    cell_index_turn(w->board->index);
    frame_apply_share(w, 0, clock);
    frame_crew_share(w, 0, clock, d);
}

void display_frame_end(display_side* d) {
    world* w = d->world;
    frame_clock* clock = &w->threads[0].clock;
    wait_done(clock, &w->sync->display_barrier, step_wait_end, w);
    w->frames_done++;
    crowd_look(clock, w);
}

}  // namespace

void display_side_run(display_side* d, int64_t frames_nb, const frame_hooks* hooks) {
    const frame_hooks none{};
    const frame_hooks* h = hooks != nullptr ? hooks : &none;
    struct sync* sync = d->world->sync;
    for (int64_t frame = 0; frame < frames_nb && !sync->stop; frame++) {
        if (h->begun != nullptr)
            h->begun(h->context, d, frame);
        display_frame(d);
        bool last = frame == frames_nb - 1;
        if (h->still != nullptr && h->still(h->context, d, frame))
            last = true;
        // Set earlier, a worker still starting would see it, leave before its first frame and
        // hold every other thread at a barrier for ever.
        if (last)
            sync->stop = 1;
        display_frame_end(d);
        if (h->shown != nullptr)
            h->shown(h->context, d, frame);
    }
}

void display_side_alone(display_side* d, world* w, graphics* g) {
    world_plan_set(w, thread_plan_alone());
    display_side_start(d, w, g);
}

void frame_alone(display_side* d) {
    assert(thread_plan_threads_nb(&d->world->plan) == 1);
    display_frame(d);
    display_frame_end(d);
}

void frame_stats_collect(const display_side* d, frame_stats* s) {
    const world* w = d->world;
    const draw_crew* crew = w->crew;
    *s = frame_stats{};
    s->eaten = d->eaten_nb;
    for (int32_t i = 0; i < crew->members_nb; i++) {
        s->alive += crew->members[i].alive_nb;
        s->mass_total += crew->members[i].mass_total;
        s->mass_max = std::max<int64_t>(s->mass_max, crew->members[i].mass_max);
    }
    const worker* workers = w->workers;
    for (int32_t i = 0; i < w->workers_nb; i++) {
        s->food += workers[i].food_nb;
        s->resurrected += workers[i].counts.resurrected;
        s->food_eaten += workers[i].counts.food_eaten;
        s->food_spawned += workers[i].counts.food_spawned;
    }
}

}  // namespace blobule

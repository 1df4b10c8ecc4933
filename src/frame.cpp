#include "frame.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "apply.h"
#include "cell_index.h"
#include "display.h"
#include "monotonic.h"
#include "queue.h"
#include "share_log.h"
#include "simulation.h"
#include "trace_ring.h"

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
    barrier_hint made = paced ? barrier_hint{INT64_MAX, 0} : *hint;
    if (!paced && clock->mark_ns < w->crowded_until_ns.load(std::memory_order_relaxed))
        made.last_wait_ns = std::min(made.last_wait_ns, crowded_wait_ns);
    if (watched != nullptr)
        barrier_watch(b, *watched, &made);
    else
        barrier_wait(b, &made);
    clock->slept_ns += made.slept_ns;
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

// Whether another task has taken the thread's core since the last look: for a while after one
// has, the machine is crowded. The times the thread has lost its core so far.
int64_t preemptions_look(frame_clock* clock, world* w) {
    clock->looked_ns = clock->mark_ns;
    const int64_t preempted_nb = thread_preemptions_nb();
    if (preempted_nb != clock->preempted_nb) {
        clock->preempted_nb = preempted_nb;
        w->crowded_until_ns.store(clock->mark_ns + crowded_ns, std::memory_order_relaxed);
    }
    return preempted_nb;
}

// Once a frame on every thread, at most once a millisecond.
void crowd_look(frame_clock* clock, world* w) {
    if (clock->mark_ns - clock->looked_ns >= crowd_look_ns)
        preemptions_look(clock, w);
}

// Where a window begins for thread t, from then on.
void window_marks_take(frame_thread* t, int64_t now_ns, int64_t preempted_nb) {
    t->marks.at_ns = now_ns;
    t->marks.slept_ns = t->clock.slept_ns;
    t->marks.cpu_ns = thread_cpu_ns();
    t->marks.preempted_nb = preempted_nb;
}

// Where the window under way begins for thread t: a thread that slept through frames takes its
// marks as it comes back, so that it counts nothing of its sleep.
void frame_begin(frame_thread* t, const thread_plan* plan) {
    frame_clock* clock = &t->clock;
    clock->frame = plan->frame;
    clock->frames_nb++;
    if (!t->marks_due)
        return;
    t->marks_due = false;
    window_marks_take(t, clock->mark_ns, thread_preemptions_nb());
}

// In a frame that ends a window, before its D5: what thread t did in the window. The time it
// neither ran nor slept in a wait is time it wanted a core and had none: another task had it,
// or the machine's host.
void window_measure(frame_thread* t, world* w) {
    const window_marks had = t->marks;
    window_marks_take(t, t->clock.mark_ns, preemptions_look(&t->clock, w));
    t->window_preempted_nb = t->marks.preempted_nb - had.preempted_nb;
    const int64_t off_ns = (t->marks.at_ns - had.at_ns) - (t->marks.cpu_ns - had.cpu_ns) -
                           (t->marks.slept_ns - had.slept_ns);
    t->window_lost_ns = std::max<int64_t>(0, off_ns);
}

// Phase 1 of team thread team: its own shares, then any share that another team thread has not
// begun, so that a thread late to its shares (its core taken, or a display side writing its
// outputs) holds up the phase by one share at most. Each share is run by the thread that takes
// it from its owner's cursor; the shares it ran are kept, for its phase 2 and its refresh.
void phase1_shares_run(world* w, const thread_plan* plan, frame_thread* t, int32_t team) {
    const int32_t workers_nb = w->workers_nb;
    const int32_t team_nb = plan->team_nb;
    t->shares_nb = 0;
    for (int32_t k = 0; k < team_nb; k++) {
        const int32_t owner = (team + k) % team_nb;
        const int32_t owned_nb = (workers_nb - owner + team_nb - 1) / team_nb;
        std::atomic<int32_t>* next = &w->cursors[owner].next;
        // A look first: a list already taken costs no write to the line its owner works on.
        while (next->load(std::memory_order_relaxed) < owned_nb) {
            const int32_t j = next->fetch_add(1, std::memory_order_relaxed);
            if (j >= owned_nb)
                break;
            const int32_t share = owner + j * team_nb;
            worker* wk = &w->workers[share];
            // A team of one runs the shares in index order on the grid itself.
            wk->log = team_nb > 1 ? &w->share_logs->logs[share] : nullptr;
            // Traced, a share is a slice of its own within phase 1: which thread ran whose
            // share changes from frame to frame.
            if (trace_track* track = t->clock.track; track != nullptr) {
                const int64_t begin_ns = monotonic_ns();
                worker_phase1(wk);
                trace_share(track, t->clock.frame, begin_ns, monotonic_ns(), share);
            } else {
                worker_phase1(wk);
            }
            t->shares[t->shares_nb++] = share;
        }
    }
}

// Phase 1 to D1 for frame thread t: team thread team's; or with team -1 that of a display thread
// out of the team, which only joins phase 2 once the team has crossed WB in this frame. Every
// frame crosses WB once, so the crossing of the plan's frame k is number k - 1: plans count the
// frames run since set-up in this process, from 1, even for a world resumed at a later frame.
void frame_phases(world* w, const thread_plan* plan, frame_thread* t, int32_t team) {
    struct sync* sync = w->sync;
    worker* workers = w->workers;
    frame_clock* clock = &t->clock;
    if (team >= 0) {
        phase1_shares_run(w, plan, t, team);
        frame_clock_step(clock, step_phase1);
        if (plan->team_nb > 1) {
            // The shares ran on the standing grid: the last to arrive settles them in index
            // order before anyone reads a cell or a slot again (share_log.h). Its time counts
            // as its wait.
            barrier* b = &sync->workers_barrier;
            uint32_t generation;
            if (barrier_arrive(b, &generation)) {
                frame_settle(w);
                barrier_release(b);
            } else {
                frame_wait(clock, b, step_wait_phase1, w, &generation);
            }
            frame_clock_step(clock, step_wait_phase1);
        } else {
            wait_done(clock, &sync->workers_barrier, step_wait_phase1, w);
        }
    } else {
        t->shares_nb = 0;
        const auto crossing = static_cast<uint32_t>(plan->frame - 1);
        frame_wait(clock, &sync->workers_barrier, step_wait_phase1, w, &crossing);
        frame_clock_step(clock, step_wait_phase1);
    }
    phase2_chunks_take(w, t->shares, t->shares_nb, t->pool, t->victims);
    frame_clock_step(clock, step_phase2);
    if (team >= 0) {
        for (int32_t i = 0; i < t->shares_nb; i++)
            worker_refresh(&workers[t->shares[i]]);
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

// A look at the machine's steal and the quota's throttling takes a read of /proc/stat and of a
// cgroup file or two, so only now and then.
constexpr int64_t held_look_ns = 25'000'000;

// Whether the machine's host has been taking its cores lately, or the cgroup's quota holding the
// run back: a thread that loses its core to either sees no switch.
bool cores_held_back(world* w, int64_t now_ns) {
    if (now_ns - w->held_looked_ns >= held_look_ns) {
        const int64_t ticks = machine_figures_read().steal_ticks;
        const int64_t throttled_nb = w->cores_seen.quota > 0 ? cores_throttled_nb(w->cores) : -1;
        w->held_back = (w->steal_ticks >= 0 && ticks > w->steal_ticks) ||
                       (w->throttled_nb >= 0 && throttled_nb > w->throttled_nb);
        w->steal_ticks = ticks;
        w->throttled_nb = throttled_nb;
        w->held_looked_ns = now_ns;
    }
    return w->held_back;
}

// The cores are read again this often: a read takes a system call and a few small files of the
// cgroups, by the last thread at D5 while the others wait.
constexpr int64_t cores_look_ns = 250'000'000;

// The team's bound follows the cores the run may use as they change: an affinity widened or
// narrowed, a quota raised or lowered.
void cores_look(world* w, int64_t now_ns) {
    if (now_ns - w->cores_looked_ns < cores_look_ns)
        return;
    w->cores_looked_ns = now_ns;
    w->cores_seen = cores_read(w->cores);
    team_control_bound(
        &w->team,
        std::min(w->threads_nb, thread_plan_threads_first(w->workers_nb, w->cores_seen.cores_nb)));
}

// What the frames measured, gathered by the last thread to arrive at a window's last D5: every
// thread of the frame has written its figures before arriving. A thread's time without a core
// counts when another task, the host or the quota took its core: time it spent blocked in a call
// (the display side's writes) is not lost to anyone.
team_measures window_gather(world* w, const thread_plan* plan, int64_t now_ns) {
    const bool stolen = cores_held_back(w, now_ns);
    team_measures m{0};
    for (int32_t f = 0; f < thread_plan_threads_nb(plan); f++) {
        const frame_thread* t = &w->threads[f];
        if (t->window_preempted_nb > 0 || stolen)
            m.lost_ns += t->window_lost_ns;
    }
    return m;
}

// By the last thread to arrive at D5, before it releases the others: the plan of the next frame,
// or the end of the run for the threads that sleep.
void frame_plan_next(world* w) {
    const thread_plan* plan = &w->plan;
    if (w->sync->stop) {
        // Numbered on, should the world run again.
        w->plan.frame++;
        w->roster.store(0, std::memory_order_release);
        word_wake_all(&w->roster);
        return;
    }
    int32_t threads_nb = thread_plan_threads_nb(plan);
    bool measured = false;
    if (w->threads_fixed > 0) {
        threads_nb = w->threads_fixed;
    } else if (w->plan_follows) {
        const int64_t now_ns = monotonic_ns();
        cores_look(w, now_ns);
        team_measures m{};
        if (plan->measured)
            m = window_gather(w, plan, now_ns);
        const team_next next =
            team_control_frame_end(&w->team, now_ns, w->paced.load(std::memory_order_relaxed),
                                   plan->measured ? &m : nullptr);
        threads_nb = next.threads_nb;
        measured = next.measured;
    }
    thread_plan next =
        thread_plan_make(w->workers_nb, std::min(threads_nb, w->threads_nb), w->display_free);
    next.frame = plan->frame + 1;
    next.measured = measured;
    w->roster_crossing.store(w->sync->display_barrier.generation.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
    world_plan_set(w, next);
}

// D5 for thread t of the frame of plan: what it measured, when the frame ends a window, written
// before it arrives.
void frame_end(world* w, const thread_plan* plan, frame_thread* t) {
    frame_clock* clock = &t->clock;
    if (plan->measured)
        window_measure(t, w);
    barrier* b = &w->sync->display_barrier;
    uint32_t generation;
    if (barrier_arrive(b, &generation)) {
        frame_plan_next(w);
        barrier_release(b);
        if (!w->paced.load(std::memory_order_relaxed))
            clock->hints[step_wait_end].last_wait_ns = 0;
    } else {
        frame_wait(clock, b, step_wait_end, w, &generation);
    }
    frame_clock_step(clock, step_wait_end);
    crowd_look(clock, w);
}

}  // namespace

void frame_worker(worker* wk) {
    world* w = wk->world;
    const thread_plan plan = w->plan;
    const int32_t f = wk->number + 1;
    assert(f > 0 && f < thread_plan_threads_nb(&plan));
    frame_thread* t = &w->threads[f];
    frame_clock* clock = &t->clock;
    frame_begin(t, &plan);
    frame_phases(w, &plan, t, thread_plan_team_of(&plan, f));
    if (f < plan.crew_nb) {
        frame_apply_share(w, f, clock);
        frame_crew_share(w, f, clock, nullptr);
    }
    frame_end(w, &plan, t);
}

bool frame_turn_wait(world* w, int32_t f) {
    for (;;) {
        const uint32_t roster = w->roster.load(std::memory_order_acquire);
        if (roster == 0)
            return false;
        if (static_cast<uint32_t>(f) < roster)
            break;
        w->threads[f].marks_due = true;
        word_wait(&w->roster, roster);
        // The sleep belongs to no step: the first after it is timed from the wake-up.
        w->threads[f].clock.mark_ns = monotonic_ns();
    }
    // A plan that the thread's own last D5 did not make was made by the last to arrive at a
    // later one, which may not have released the others yet.
    barrier_watch(&w->sync->display_barrier, w->roster_crossing.load(std::memory_order_relaxed),
                  nullptr);
    return true;
}

void display_side_start(display_side* d, world* w, graphics* g) {
    d->world = w;
    d->g = g;
    d->eaten_nb = 0;
    d->windows_seen_nb = w->team.windows_nb;
    d->cores_seen_nb = 0;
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
    frame_thread* t = &w->threads[0];
    frame_clock* clock = &t->clock;
    clock->mark_ns = monotonic_ns();
    frame_begin(t, &plan);
    if (clock->track != nullptr) {
        trace_count(clock->track, trace_step_threads, plan.frame, clock->mark_ns,
                    thread_plan_threads_nb(&plan));
        // Judged at the last D5, by whichever thread was last there.
        if (w->team.windows_nb != d->windows_seen_nb) {
            d->windows_seen_nb = w->team.windows_nb;
            trace_count(clock->track, trace_step_lacking, plan.frame, clock->mark_ns,
                        static_cast<int32_t>(std::min(w->team.lacking, 1e6) * 1000.0));
        }
        if (w->cores_seen.cores_nb != d->cores_seen_nb) {
            d->cores_seen_nb = w->cores_seen.cores_nb;
            trace_count(clock->track, trace_step_cores, plan.frame, clock->mark_ns,
                        d->cores_seen_nb);
        }
    }
    frame_phases(w, &plan, t, plan.display_in_team ? 0 : -1);
    eat_events_hold(w->eaters, w->queue);
    eater_table_rewind(w->eaters);
    cell_index_turn(w->board->index);
    frame_apply_share(w, 0, clock);
    frame_crew_share(w, 0, clock, d);
}

void display_frame_end(display_side* d) {
    world* w = d->world;
    // The plan of the frame under way: the last thread to arrive at D5 makes the next one.
    const thread_plan plan = w->plan;
    frame_end(w, &plan, &w->threads[0]);
    w->frames_done++;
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
    thread_plan alone = thread_plan_alone();
    alone.frame = w->plan.frame;
    w->plan_follows = false;
    world_plan_set(w, alone);
    display_side_start(d, w, g);
}

void frame_alone(display_side* d) {
    assert(thread_plan_threads_nb(&d->world->plan) == 1 && !d->world->plan_follows);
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

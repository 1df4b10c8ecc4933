// blobule-explore: the world of blobule in a window of its own, to pause, step, slow down or
// speed up, look closely at, inspect and save. Its thread is the display side of every run it
// makes (explore.h), and the only one that touches the window.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "display.h"
#include "explore.h"
#include "frame.h"
#include "graphics.h"
#include "init.h"
#include "main.h"
#include "monotonic.h"
#include "output_file.h"
#include "run.h"

using namespace blobule;

namespace {

// What the hooks of a run share: the explorer, its window, and the frame under way.
struct stretch {
    explore* e;
    explore_window* ew;
    bool stepping;  // a run of one frame, for a step while paused: not paced
    int64_t started_ns;
    frame_stats stats;
};

void frame_begun(void* context, display_side* d, int64_t) {
    auto* s = static_cast<stretch*>(context);
    s->started_ns = monotonic_ns();
    timing_begin(&s->e->timed, &d->world->threads[0].clock);
}

// The world stands still: the frame's figures and the inspected cell are taken, and the rest of
// the frame period goes to the events. A key that saves cuts it short: the world is saved now,
// and the picture of the same frame once complete, shown at once. True ends the run here.
bool frame_still(void* context, display_side* d, int64_t) {
    auto* s = static_cast<stretch*>(context);
    explore* e = s->e;
    e->frame++;
    frame_stats_collect(d, &s->stats);
    s->stats.frame = e->frame;
    timing_end(&e->timed, &d->world->threads[0].clock, e->frame,
               thread_plan_threads_nb(&d->world->plan));
    rewind_keep(e, d->world);
    explore_inspect(e);
    explore_tint(e);
    const int64_t deadline =
        s->stepping ? 0 : s->started_ns + static_cast<int64_t>(explore_period_us(e) * 1000.0);
    // A frame with time left sleeps through it: its waits say nothing of the cores the run gets,
    // and every thread's next waits sleep rather than spin.
    d->world->paced.store(deadline > monotonic_ns() ? 1 : 0, std::memory_order_relaxed);
    explore_window_pace(s->ew, e, deadline);
    // Before the workers go on: the next frame, and a world saved now, have the new values.
    rewind_params_due(e);
    if (e->record_pending) {
        e->record_pending = false;
        explore_record_toggle(e, nullptr);
    }
    if (e->save_world_pending) {
        e->save_world_pending = false;
        explore_world_save(e);
    }
    const bool last_frame = !explore_frame_may_run(e);
    return last_frame || explore_run_ends(e) || explore_window_lost(s->ew) != nullptr;
}

// The picture is complete: shown, and saved when asked for. The workers already run the next
// frame, which touches no pixel.
void frame_shown(void* context, display_side* d, int64_t) {
    auto* s = static_cast<stretch*>(context);
    explore* e = s->e;
    // Saved first, so that its notice shows with the frame.
    if (e->save_picture_pending) {
        e->save_picture_pending = false;
        explore_picture_save(e, d->g);
    }
    explore_record_frame(e, d->g);
    figures_add(&e->seen, &s->stats, monotonic_ns());
    explore_window_show(s->ew, e, true);
}

// A run of one frame for a step, or of frames until a key ends it.
void frames_run(explore* e, explore_window* ew, bool stepping) {
    stretch s{e, ew, stepping, 0, {}};
    const frame_hooks hooks{&s, frame_begun, frame_still, frame_shown};
    run r;
    run_start(&r, e->world, explore_window_graphics(ew), stepping ? 1 : INT64_MAX);
    run_frames(&r, &hooks);
    run_join(&r);
}

// The world as set up, drawn and shown.
void world_shown(explore* e, explore_window* ew) {
    board_draw(explore_window_graphics(ew), e->world->board);
    explore_window_show(ew, e, true);
}

// Until the user quits or the window is lost; what is asked for between runs is done here.
void explore_go(explore* e, explore_window* ew) {
    world_shown(e, ew);
    while (!e->quit && explore_window_lost(ew) == nullptr) {
        explore_record_poll(e, false);
        if (e->record_pending) {
            e->record_pending = false;
            explore_record_toggle(e, explore_window_graphics(ew));
            explore_window_show(ew, e, false);
        }
        if (e->rebuild_pending) {
            e->rebuild_pending = false;
            // A recording holds the frames of one world.
            explore_record_stop(e);
            explore_world_free(e);
            explore_world_build(e, nullptr);
            world_shown(e, ew);
        }
        if (e->rw.back_pending > 0) {
            // A recording holds frames that ran one after another.
            explore_record_stop(e);
            rewind_announce(e);
            explore_window_show(ew, e, false);
            rewind_go(e, explore_window_graphics(ew));
            explore_window_show(ew, e, true);
        }
        rewind_params_due(e);
        if (e->save_world_pending) {
            e->save_world_pending = false;
            explore_world_save(e);
            explore_window_show(ew, e, false);
        }
        if (e->save_picture_pending) {
            e->save_picture_pending = false;
            explore_picture_save(e, explore_window_graphics(ew));
            explore_window_show(ew, e, false);
        }
        if ((!e->paused || e->steps_pending > 0) && !explore_frame_may_run(e))
            continue;
        if (!e->paused) {
            frames_run(e, ew, false);
        } else if (e->steps_pending > 0) {
            e->steps_pending--;
            frames_run(e, ew, true);
        } else {
            explore_window_show(ew, e, false);
            explore_window_wait(ew, e);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    explore_options o;
    if (int status = 0; !explore_options_parse(&o, argc, argv, &status))
        return status;
    args a;
    saved_world resumed;
    const bool resuming = o.start.resume_path != nullptr;
    if (const int status = startup_world_read(&o.start, &explore_text, &a, &resumed); status != 0)
        return status;
    if (const int status = explore_threads_read(&o, &a); status != 0)
        return status;
    output_files_guard();
    explore e;
    explore_init(&e, &a, &o);
    explore_world_build(&e, resuming ? &resumed : nullptr);
    resumed = saved_world{};
    explore_window* ew = explore_window_open(&e);
    if (ew == nullptr) {
        explore_world_free(&e);
        return 1;
    }
    explore_go(&e, ew);
    // A recording under way, or still finishing, is completed and put in place.
    explore_record_poll(&e, true);
    const char* lost = explore_window_lost(ew);
    if (lost != nullptr)
        std::fprintf(stderr, "%s\n", lost);
    explore_window_close(ew);
    explore_world_free(&e);
    // Every thread is joined and the world released: only the libraries' exit handlers are left,
    // which on a broken X connection wait for it for ever.
    if (graphics_connection_broken())
        std::_Exit(1);
    return lost != nullptr ? 1 : 0;
}

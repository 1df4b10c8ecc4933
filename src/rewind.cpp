#include "rewind.h"

#include <algorithm>
#include <vector>

#include "display.h"
#include "explore.h"
#include "explore_params.h"
#include "monotonic.h"
#include "run.h"

namespace blobule {

namespace {

// The change made for frame exactly, or null: what a frame run again writes before it.
const explore_params* change_at(const std::vector<explore_params_change>* changes, int64_t frame) {
    for (const explore_params_change& c : *changes)
        if (c.frame == frame)
            return &c.params;
    return nullptr;
}

// What the frames run again share with their hooks.
struct replay {
    explore* e;
    std::vector<frame_stats> rows;  // of the frames run, the last figures_kept
};

// As the explorer's own frames do: the frame counted, its figures and keyframe taken, and the
// values of the next frame written before D5 lets it begin.
bool replay_still(void* context, display_side* d, int64_t) {
    auto* r = static_cast<replay*>(context);
    explore* e = r->e;
    e->frame++;
    frame_stats s;
    frame_stats_collect(d, &s);
    s.frame = e->frame;
    if (r->rows.size() == figures_kept)
        r->rows.erase(r->rows.begin());
    r->rows.push_back(s);
    rewind_keep(e, d->world);
    if (const explore_params* p = change_at(&e->params_changes, e->frame + 1))
        explore_params_apply(d->world, p);
    // Not paced: every wait may spin.
    d->world->paced.store(0, std::memory_order_relaxed);
    return false;
}

// The figures of the frames up to from, as the graph held them, then those run since.
void figures_remake(explore* e, int64_t from, const std::vector<frame_stats>& rows) {
    std::vector<frame_stats> before;
    std::vector<int64_t> shown;
    const int64_t kept = std::min<int64_t>(e->seen.rows_nb, figures_kept);
    for (int64_t i = 0; i < kept; i++) {
        const int64_t at = (e->seen.rows_nb - kept + i) % figures_kept;
        if (e->seen.rows[at].frame <= from) {
            before.push_back(e->seen.rows[at]);
            shown.push_back(e->seen.shown_ns[at]);
        }
    }
    figures_clear(&e->seen);
    for (size_t i = 0; i < before.size(); i++)
        figures_add(&e->seen, &before[i], shown[i]);
    const int64_t now = monotonic_ns();
    for (const frame_stats& s : rows)
        figures_add(&e->seen, &s, now);
    const frame_stats* last = figures_last(&e->seen);
    if (last == nullptr || last->frame != e->frame) {
        frame_stats s;
        explore_stats_count(e, &s);
        figures_add(&e->seen, &s, now);
    }
}

}  // namespace

void rewind_init(rewind_state* r, int64_t budget) {
    keyframes_init(&r->store, budget);
    r->count = 0;
    r->back_pending = 0;
    r->take_ns = r->between_ns = 0;
    r->stride = 1;
    r->kept_ns = 0;
}

void rewind_reset(explore* e) {
    rewind_state* r = &e->rw;
    keyframes_clear(&r->store, e->frame);
    r->back_pending = 0;
    r->take_ns = r->between_ns = 0;
    r->stride = 1;
    r->kept_ns = 0;
    rewind_keep(e, e->world);
}

void rewind_keep(explore* e, const world* w) {
    rewind_state* r = &e->rw;
    keyframe_store* s = &r->store;
    const int64_t now = monotonic_ns();
    // Smoothed over some 8 frames: one frame slowed by the machine does not move the stride.
    const auto smooth = [](double* v, double sample) {
        *v = *v == 0 ? sample : *v + (sample - *v) / 8;
    };
    if (r->kept_ns != 0)
        smooth(&r->between_ns, static_cast<double>(now - r->kept_ns));
    r->kept_ns = now;
    if ((e->frame - s->origin) % r->stride != 0 || keyframes_holds(s, e->frame))
        return;
    keyframe k = keyframes_room(s);
    keyframe_take(w, e->frame, &k);
    keyframes_add(s, std::move(k), e->frame);
    smooth(&r->take_ns, static_cast<double>(monotonic_ns() - now));
    r->stride = keyframes_stride(r->take_ns, r->between_ns);
}

void rewind_back(explore* e, int64_t frames) {
    e->rw.back_pending = frames;
    e->rw.count = 0;
    e->paused = true;
    e->steps_pending = 0;
}

void rewind_jump(explore* e) {
    rewind_back(e, e->rw.count > 0 ? e->rw.count : rewind_jump_default);
}

bool rewind_digit(explore* e, int32_t digit) {
    rewind_state* r = &e->rw;
    if (digit == 0 && r->count == 0)
        return false;
    if (std::to_string(r->count).size() < rewind_digits_most)
        r->count = r->count * 10 + digit;
    return true;
}

bool rewind_erase(explore* e) {
    if (e->rw.count == 0)
        return false;
    e->rw.count /= 10;
    return true;
}

std::string rewind_line(const explore* e) {
    if (e->rw.count == 0)
        return "";
    return "J: back " + std::to_string(e->rw.count) + (e->rw.count == 1 ? " frame" : " frames");
}

namespace {

// The frame the going back asked for reaches, and the keyframe it runs from; false with none.
bool rewind_plan(const explore* e, int64_t* target, const keyframe** from) {
    const keyframe* oldest = keyframes_oldest(&e->rw.store);
    if (oldest == nullptr)
        return false;
    *target = std::max(e->frame - e->rw.back_pending, oldest->frame);
    // A frame run again gives the figures of the frame reached, which no keyframe holds.
    *from = *target > oldest->frame ? keyframes_at_or_before(&e->rw.store, *target - 1) : oldest;
    return true;
}

}  // namespace

void rewind_announce(explore* e) {
    int64_t target;
    const keyframe* from;
    if (rewind_plan(e, &target, &from) && target - from->frame > rewind_frames_told)
        explore_notice(e, "going back to frame " + std::to_string(target) + ": running " +
                              std::to_string(target - from->frame) + " frames again from frame " +
                              std::to_string(from->frame));
}

void rewind_go(explore* e, graphics* g) {
    rewind_state* r = &e->rw;
    int64_t target;
    const keyframe* from;
    const bool planned = rewind_plan(e, &target, &from);
    const int64_t asked = e->frame - r->back_pending;
    r->back_pending = 0;
    if (!planned) {
        explore_notice(e,
                       "no keyframe is kept, the world being too large for the memory "
                       "they may take: there is no going back");
        return;
    }
    if (asked < target)
        explore_notice(e, "frame " + std::to_string(asked) +
                              " is before the oldest keyframe kept, frame " +
                              std::to_string(target) + ": back at frame " + std::to_string(target));
    // The frames run again add keyframes, and may move this one.
    const int64_t from_frame = from->frame;
    world* w = e->world;
    keyframe_restore(from, w);
    e->frame = from_frame;
    const explore_params p = explore_params_at(&e->params_changes, &e->params_start, e->frame + 1);
    explore_params_apply(w, &p);
    replay rp{e, {}};
    if (target > e->frame) {
        const frame_hooks hooks{&rp, nullptr, replay_still, nullptr};
        run rn;
        run_start(&rn, e->world, g, target - e->frame);
        run_frames(&rn, &hooks);
        run_join(&rn);
    } else {
        board_draw(g, w->board);
    }
    figures_remake(e, from_frame, rp.rows);
    explore_inspect(e);
    explore_tint(e);
    // The panel's values those the frame reached goes on with: no change of the user's.
    e->params = explore_params_in(w);
}

void rewind_branch(explore* e, int64_t frame) {
    keyframes_drop_after(&e->rw.store, frame - 1);
    explore_params_cut(&e->params_changes, frame);
}

void rewind_params_due(explore* e) {
    const explore_params in_world = explore_params_in(e->world);
    const int64_t next = e->frame + 1;
    if (!explore_params_same(&e->params, &in_world)) {
        rewind_branch(e, next);
    } else if (const explore_params* kept = change_at(&e->params_changes, next)) {
        e->params = *kept;
    }
    explore_params_due(e);
}

}  // namespace blobule

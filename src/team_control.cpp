#include "team_control.h"

#include <algorithm>

namespace blobule {

namespace {

// Long enough to hold several of the scheduler's time slices, short enough that a run of a few
// hundred frames goes through many.
constexpr int64_t window_ns = 4'000'000;
constexpr int64_t window_frames_min = 3;
// A window is crowded when threads lost their cores and the busiest thread worked for less than
// this share of it: a lost core that nobody waited for costs nothing.
constexpr double crowded_work_share = 0.85;
// A try of a thread more is kept when a frame comes at least this much sooner.
constexpr double trial_gain = 0.02;
constexpr int32_t calm_needed_first = 2;
constexpr int32_t calm_needed_most = 64;

void threads_set(team_control* c, int32_t threads_nb) {
    threads_nb = std::clamp(threads_nb, c->threads_min, c->threads_max);
    if (threads_nb != c->threads_nb)
        c->changes_nb++;
    c->threads_nb = threads_nb;
}

void window_judge(team_control* c, int64_t frame_ns, const team_measures* m, int64_t wall_ns) {
    const bool crowded =
        m->preempted_threads_nb > 0 &&
        static_cast<double>(m->busiest_work_ns) < crowded_work_share * static_cast<double>(wall_ns);
    if (c->trial_from != 0) {
        const bool faster = static_cast<double>(frame_ns) <
                            (1.0 - trial_gain) * static_cast<double>(c->trial_base_ns);
        if (crowded || !faster) {
            threads_set(c, c->trial_from);
            c->calm_needed_nb = std::min(calm_needed_most, 2 * c->calm_needed_nb);
        } else {
            c->calm_needed_nb = calm_needed_first;
        }
        c->trial_from = 0;
        c->calm_nb = 0;
        return;
    }
    if (crowded) {
        threads_set(c, c->threads_nb - std::max(1, (m->preempted_threads_nb + 1) / 2));
        c->calm_nb = 0;
        return;
    }
    if (++c->calm_nb >= c->calm_needed_nb && c->threads_nb < c->threads_max) {
        c->trial_from = c->threads_nb;
        c->trial_base_ns = frame_ns;
        threads_set(c, c->threads_nb + 1);
        c->calm_nb = 0;
    }
}

}  // namespace

void team_control_init(team_control* c, int32_t threads_min, int32_t threads_max,
                       int32_t threads_first, int64_t now_ns) {
    *c = team_control{};
    c->threads_min = threads_min;
    c->threads_max = threads_max;
    c->threads_nb = std::clamp(threads_first, threads_min, threads_max);
    c->window_start_ns = now_ns;
    c->calm_needed_nb = calm_needed_first;
}

team_next team_control_frame_end(team_control* c, int64_t now_ns, bool paced,
                                 const team_measures* m) {
    c->window_frames_nb++;
    if (paced) {
        c->window_start_ns = now_ns;
        c->window_frames_nb = 0;
        c->trial_from = 0;
        return team_next{c->threads_nb, false};
    }
    const int64_t wall_ns = now_ns - c->window_start_ns;
    if (m != nullptr) {
        c->frame_ns = wall_ns / c->window_frames_nb;
        window_judge(c, c->frame_ns, m, wall_ns);
        c->window_start_ns = now_ns;
        c->window_frames_nb = 0;
    }
    // The next frame ends the window when it will have lasted long enough with it.
    const int64_t frames_nb = c->window_frames_nb + 1;
    const int64_t frame_ns =
        c->window_frames_nb > 0 ? (now_ns - c->window_start_ns) / c->window_frames_nb : c->frame_ns;
    return team_next{c->threads_nb,
                     frames_nb >= window_frames_min && frames_nb * frame_ns >= window_ns};
}

}  // namespace blobule

#include "team_control.h"

#include <algorithm>

namespace blobule {

namespace {

// Long enough to hold several of the scheduler's time slices, short enough that a run of a few
// hundred frames goes through many.
constexpr int64_t window_ns = 4'000'000;
constexpr int64_t window_frames_min = 3;
// A window is crowded when its threads together lacked a core for at least half of it; calm
// when they lacked one for less than a fifth.
constexpr double crowded_lacking = 0.5;
constexpr double calm_lacking = 0.2;
// A try of fewer threads is kept unless a frame came this much later, or the larger loss when the
// window that ran it was calm; one of more threads only if a frame came this much sooner, since
// more threads cost more CPU.
constexpr double fewer_loss = 0.01;
constexpr double fewer_loss_calm = 0.1;
constexpr double more_gain = 0.01;
// Windows to wait before a try, at first and at most: a try given back doubles the wait.
constexpr int32_t wait_first[2] = {1, 2};
constexpr int32_t wait_most = 64;

void threads_set(team_control* c, int32_t threads_nb) {
    threads_nb = std::clamp(threads_nb, c->threads_min, c->threads_max);
    if (threads_nb != c->threads_nb)
        c->changes_nb++;
    c->threads_nb = threads_nb;
}

void trial_begin(team_control* c, int32_t threads_nb, int64_t frame_ns) {
    c->trial_from = c->threads_nb;
    c->trial_base_ns = frame_ns;
    threads_set(c, threads_nb);
    c->waited_nb[0] = c->waited_nb[1] = 0;
}

// The try under way judged by the window that it ran: kept, or given back. Fewer threads whose
// window was calm are kept even if the frames came a little later: the world's frames grow
// dearer or cheaper from window to window as well.
void trial_end(team_control* c, int64_t frame_ns, double lacking) {
    const int32_t way = c->threads_nb > c->trial_from ? team_more : team_fewer;
    const auto frame = static_cast<double>(frame_ns);
    const auto base = static_cast<double>(c->trial_base_ns);
    const bool kept =
        way == team_more
            ? lacking < crowded_lacking && frame < (1.0 - more_gain) * base
            : frame <= (1.0 + (lacking < calm_lacking ? fewer_loss_calm : fewer_loss)) * base;
    if (kept) {
        c->wait_nb[way] = wait_first[way];
    } else {
        threads_set(c, c->trial_from);
        c->wait_nb[way] = std::min(wait_most, 2 * c->wait_nb[way]);
    }
    c->trial_from = 0;
}

void window_judge(team_control* c, int64_t frame_ns, double lacking) {
    const bool crowded = lacking >= crowded_lacking;
    if (c->trial_from != 0) {
        trial_end(c, frame_ns, lacking);
        return;
    }
    if (crowded) {
        c->waited_nb[team_more] = 0;
        if (++c->waited_nb[team_fewer] >= c->wait_nb[team_fewer] &&
            c->threads_nb > c->threads_min) {
            // As many threads fewer as cores were lacking, but never more than half at once.
            const auto lost_nb = static_cast<int32_t>(lacking + 0.5);
            trial_begin(c, c->threads_nb - std::clamp(lost_nb, 1, std::max(1, c->threads_nb / 2)),
                        frame_ns);
        }
        return;
    }
    c->waited_nb[team_fewer] = 0;
    c->waited_nb[team_more] = lacking < calm_lacking ? c->waited_nb[team_more] + 1 : 0;
    if (c->waited_nb[team_more] >= c->wait_nb[team_more] && c->threads_nb < c->threads_max)
        trial_begin(c, c->threads_nb + 1, frame_ns);
}

}  // namespace

void team_control_init(team_control* c, int32_t threads_min, int32_t threads_max,
                       int32_t threads_first, int64_t now_ns) {
    *c = team_control{};
    c->threads_min = threads_min;
    c->threads_max = threads_max;
    c->threads_nb = std::clamp(threads_first, threads_min, threads_max);
    c->window_start_ns = now_ns;
    c->wait_nb[team_fewer] = wait_first[team_fewer];
    c->wait_nb[team_more] = wait_first[team_more];
}

void team_control_bound(team_control* c, int32_t threads_max) {
    threads_max = std::max(threads_max, c->threads_min);
    if (threads_max == c->threads_max)
        return;
    const bool grown = threads_max > c->threads_max;
    c->threads_max = threads_max;
    c->trial_from = 0;
    c->waited_nb[team_fewer] = c->waited_nb[team_more] = 0;
    c->wait_nb[team_fewer] = wait_first[team_fewer];
    c->wait_nb[team_more] = wait_first[team_more];
    threads_set(c, grown ? threads_max : c->threads_nb);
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
        c->lacking = static_cast<double>(m->lost_ns) / static_cast<double>(wall_ns);
        // The first window holds the threads' start, when the scheduler moves them about.
        if (c->windows_nb++ > 0)
            window_judge(c, c->frame_ns, c->lacking);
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

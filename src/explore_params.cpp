/*
 * Steps the live parameters on decimal grids and carries the chosen values into the world between
 * frames. Panel steps alter e->params alone; explore_params_due later compares those values with
 * the world's, writes them into the worker records and w->given, and records the frame from which
 * they hold. That list of changes is kept in frame order, which the lookup, the cut after going
 * back and the graph's marks work from. Comparisons are exact, which works because steps build
 * each value afresh from a whole number and a power of ten instead of adding increments.
 */
#include "explore_params.h"

#include <algorithm>
#include <cmath>

#include "arg_table.h"
#include "explore.h"

namespace blobule {

namespace {

// The panel's parameters, by their place in arg_table.
constexpr const char* param_names[explore_params_nb] = {"prob_change_dir", "prob_resurrection",
                                                        "prob_new_food", "freq"};

const arg_entry* param_entry(int32_t i) {
    return arg_named(param_names[i]);
}

// m * 10^e, the double nearest to that decimal: both factors are exact, and one division or
// product of exact doubles rounds once, so 1 / 10^3 is the same double as the text 0.001.
double decimal(double m, int32_t e) {
    double power = 1;
    for (int32_t k = 0; k < std::abs(e); k++)
        power *= 10;
    return e < 0 ? m / power : m * power;
}

// The decade of v > 0: k with 10^k <= v < 10^(k + 1), where 10^k is decimal(1, k).
int32_t decade(double v) {
    // log10 may round across a whole number near a power of ten, so this is a first guess that the
    // two loops correct against the same doubles decimal makes.
    auto k = static_cast<int32_t>(std::floor(std::log10(v)));
    while (decimal(1, k) > v)
        k--;
    while (decimal(1, k + 1) <= v)
        k++;
    return k;
}

// Works on two significant digits: 0.0123 has k = -3 and m = 12, so up gives 0.013 and down 0.011,
// dropping the third digit. From 0.01, m is 10, so down gives 99 / 10^4 = 0.0099, and up from
// there returns to exactly 0.01.
double fine_step(double v, bool up) {
    const int32_t k = decade(v) - 1;
    const double m = std::round(v / decimal(1, k));
    // At the bottom of its decade, down goes in the finer steps of the decade below.
    if (!up && m <= 10)
        return decimal(m * 10 - 1, k - 1);
    return decimal(up ? m + 1 : m - 1, k);
}

// The next value of 1, 2, 5 times a power of ten above or below v.
double coarse_step(double v, bool up) {
    const int32_t k = decade(v);
    constexpr double marks[] = {1, 2, 5, 10};
    if (up) {
        for (double m : marks)
            if (decimal(m, k) > v)
                return decimal(m, k);
        return decimal(2, k + 1);
    }
    // 10 is left out, being above v by the definition of the decade. From 3 this finds 2; from 1
    // no mark is lower, so the result is 5 of the decade below, 0.5.
    for (int i = 2; i >= 0; i--)
        if (decimal(marks[i], k) < v)
            return decimal(marks[i], k);
    return decimal(5, k - 1);
}

double stepped(double v, param_step step) {
    switch (step) {
        case param_step::fine_down:
            return fine_step(v, false);
        case param_step::fine_up:
            return fine_step(v, true);
        case param_step::coarse_down:
            return coarse_step(v, false);
        case param_step::coarse_up:
            return coarse_step(v, true);
    }
    return v;
}

// v moved by step, kept within lowest and highest unless it already lay beyond one.
double bounded_step(double v, param_step step, double lowest, double highest) {
    // With highest 1, a v of 2 stays at 2 on a step up, and a fine step down gives 1.9. The bound
    // is then 1.9, so the way back up to 2 is closed.
    return std::clamp(stepped(v, step), std::min(lowest, v), std::max(highest, v));
}

}  // namespace

explore_params explore_params_of(const args* a) {
    return {a->prob_change_dir, a->prob_resurrection, a->prob_new_food, a->freq};
}

// Reads w->given and not the worker records; explore_params_apply writes both, which keeps them in
// agreement.
explore_params explore_params_in(const world* w) {
    return explore_params_of(&w->given);
}

args explore_params_args(const args* a, const explore_params* p) {
    args with = *a;
    with.prob_change_dir = p->prob_change_dir;
    with.prob_resurrection = p->prob_resurrection;
    with.prob_new_food = p->prob_new_food;
    with.freq = p->freq;
    return with;
}

bool explore_params_same(const explore_params* p, const explore_params* q) {
    return p->prob_change_dir == q->prob_change_dir &&
           p->prob_resurrection == q->prob_resurrection && p->prob_new_food == q->prob_new_food &&
           p->freq == q->freq;
}

void explore_params_apply(world* w, const explore_params* p) {
    for (int32_t i = 0; i < w->workers_nb; i++) {
        worker* wk = &w->workers[i];
        wk->prob_change_dir = p->prob_change_dir;
        wk->prob_resurrection = p->prob_resurrection;
        wk->prob_new_food = p->prob_new_food;
        // The workers hold a period in microseconds, not a frequency: 50 frames a second become
        // 20000.
        wk->period_us = (1.0 / static_cast<double>(p->freq)) * 1000000.0;
    }
    w->given = explore_params_args(&w->given, p);
}

const char* explore_param_name(int32_t i) {
    return param_names[i];
}

const char* explore_param_range(int32_t i) {
    return param_entry(i)->range;
}

std::string explore_param_text(const explore_params* p, int32_t i) {
    // arg_text reads from a whole args, so p's values are put into an example one; the other
    // arguments there play no part in the text.
    const args example = args_example();
    const args a = explore_params_args(&example, p);
    return arg_text(param_entry(i), &a);
}

bool explore_param_step(explore_params* p, int32_t i, param_step step) {
    const explore_params before = *p;
    // In the order of param_names: indexes 0 to 2 are the probabilities, and the frequency takes
    // the branches below.
    double* probs[] = {&p->prob_change_dir, &p->prob_resurrection, &p->prob_new_food};
    if (i < 3) {
        *probs[i] = bounded_step(*probs[i], step, param_prob_lowest, param_prob_highest);
    } else if (step == param_step::fine_down || step == param_step::fine_up) {
        const int64_t f = p->freq + (step == param_step::fine_up ? 1 : -1);
        p->freq = static_cast<int32_t>(
            std::clamp<int64_t>(f, std::min(1, p->freq), std::max(param_freq_highest, p->freq)));
    } else {
        // The marks from 1 up are whole numbers, as 60 to 100. From 1 down the step gives 0.5,
        // which is clamped to 1 before the cast could cut it to 0.
        p->freq = static_cast<int32_t>(bounded_step(p->freq, step, 1, param_freq_highest));
    }
    return !explore_params_same(&before, p);
}

void explore_params_record(std::vector<explore_params_change>* changes, const explore_params* start,
                           int64_t frame, const explore_params* p) {
    // Looks at the last entry alone, so calls must come in frame order. With 50 at the start, a
    // freq of 60 recorded at frame 10 and then 50 at frame 10 leaves the list empty.
    if (!changes->empty() && changes->back().frame == frame)
        changes->pop_back();
    const explore_params before = changes->empty() ? *start : changes->back().params;
    if (!explore_params_same(&before, p))
        changes->push_back({frame, *p});
}

explore_params explore_params_at(const std::vector<explore_params_change>* changes,
                                 const explore_params* start, int64_t frame) {
    // Later entries overwrite earlier ones, so the last change at or before frame wins, given the
    // list's order.
    explore_params p = *start;
    for (const explore_params_change& c : *changes)
        if (c.frame <= frame)
            p = c.params;
    return p;
}

void explore_params_cut(std::vector<explore_params_change>* changes, int64_t frame) {
    std::erase_if(*changes, [frame](const explore_params_change& c) { return c.frame >= frame; });
}

int32_t explore_params_marks(const std::vector<explore_params_change>* changes, const figures* f,
                             float x, float w, float* xs) {
    const int64_t n = std::min<int64_t>(f->rows_nb, figures_kept);
    // figures_kept points have one gap fewer between them. The newest row, i = n - 1, lands on x +
    // w, and a ring not yet full starts further right.
    const float step = w / (figures_kept - 1);
    int32_t marks = 0;
    for (int64_t i = 0; i < n; i++) {
        // rows_nb counts past the ring's size, so the oldest row kept is number rows_nb - n, taken
        // modulo the ring.
        const int64_t frame = f->rows[(f->rows_nb - n + i) % figures_kept].frame;
        for (const explore_params_change& c : *changes)
            if (c.frame == frame && marks < static_cast<int64_t>(changes->size()))
                xs[marks++] = x + step * static_cast<float>(i + figures_kept - n);
    }
    return marks;
}

void explore_params_begin(explore* e) {
    e->params_start = e->params = explore_params_in(e->world);
    e->params_changes.clear();
}

void explore_param_pick(explore* e, int32_t by) {
    e->param_picked = std::clamp(e->param_picked + by, 0, explore_params_nb - 1);
}

void explore_param_change(explore* e, param_step step) {
    if (e->params_shown)
        explore_param_step(&e->params, e->param_picked, step);
}

// Compares values, not the list of changes: a parameter moved and later moved back counts as
// unchanged.
bool explore_params_changed(const explore* e) {
    return !explore_params_same(&e->params, &e->params_start);
}

void explore_params_due(explore* e) {
    world* w = e->world;
    // Taken before the apply overwrites it, since the test of the frequency and the notice need
    // the old values. Steps that cancel out before this call leave no change and no notice.
    const explore_params was = explore_params_in(w);
    if (explore_params_same(&was, &e->params))
        return;
    explore_params_apply(w, &e->params);
    const int64_t from = e->frame + 1;
    explore_params_record(&e->params_changes, &e->params_start, from, &e->params);
    // The rate follows the frequency when that itself changed, so a change of probability leaves a
    // rate set with + or - alone.
    if (e->params.freq != was.freq)
        e->rate = std::clamp<double>(e->params.freq, explore_rate_min, explore_rate_max);
    std::string text = "from frame " + std::to_string(from) + ":";
    for (int32_t i = 0; i < explore_params_nb; i++) {
        const std::string now = explore_param_text(&e->params, i);
        const std::string before = explore_param_text(&was, i);
        // Lists just the parameters whose text differs. The text ends in a colon until the first
        // is added, which picks a space there and a comma after it.
        if (now != before)
            text += std::string(text.back() == ':' ? " " : ", ") + explore_param_name(i) + " " +
                    now + " (was " + before + ")";
    }
    explore_notice(e, text);
}

}  // namespace blobule

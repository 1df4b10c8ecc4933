// The explorer's live parameters: their steps and stops, their writing into the world between
// frames, the frames they changed at, and a world saved after a change going on as the
// explorer's own does.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arg_table.h"
#include "explore.h"
#include "explore_params.h"
#include "fixtures.h"
#include "run.h"
#include "saved_world.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

constexpr int32_t change_dir = 0, resurrection = 1, new_food = 2, freq = 3;

explore_params params_with(int32_t i, double value) {
    explore_params p{0.01, 0.05, 0.1, 30};
    switch (i) {
        case change_dir:
            p.prob_change_dir = value;
            break;
        case resurrection:
            p.prob_resurrection = value;
            break;
        case new_food:
            p.prob_new_food = value;
            break;
        default:
            p.freq = static_cast<int32_t>(value);
            break;
    }
    return p;
}

double value_of(const explore_params* p, int32_t i) {
    const double values[] = {p->prob_change_dir, p->prob_resurrection, p->prob_new_food,
                             static_cast<double>(p->freq)};
    return values[i];
}

struct step_case {
    int32_t param;
    double from;
    param_step step;
    double to;
};

using enum param_step;

// The digits of a number's text from its first to its last that is not 0, exponent left out.
size_t significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9')
            digits += c;
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : digits.find_last_not_of('0') - first + 1;
}

}  // namespace

// Fine steps go by a hundredth of the value's decade, coarse ones along 1, 2, 5, 10 ...; no
// step takes a value past a stop, and one that starts beyond a stop keeps it until stepped back.
TEST(explore_params, steps_and_stops) {
    const step_case cases[] = {
        {change_dir, 0.01, fine_up, 0.011},
        {change_dir, 0.01, fine_down, 0.0099},
        {change_dir, 0.01, coarse_up, 0.02},
        {change_dir, 0.01, coarse_down, 0.005},
        {change_dir, 0.05, fine_up, 0.051},
        {change_dir, 0.05, fine_down, 0.049},
        {change_dir, 0.07, coarse_up, 0.1},  // off the marks, to the next one
        {change_dir, 0.07, coarse_down, 0.05},
        {change_dir, 0.0123, fine_up, 0.013},
        {change_dir, 0.95, coarse_up, 1},
        {change_dir, 0.999, fine_up, 1},
        {change_dir, 1, fine_up, 1},
        {change_dir, 1, coarse_up, 1},
        {change_dir, 1, fine_down, 0.99},
        {change_dir, 1, coarse_down, 0.5},
        {change_dir, 2e-6, coarse_down, 1e-6},
        {change_dir, 1e-6, coarse_down, 1e-6},
        {change_dir, 1e-6, fine_down, 1e-6},
        {change_dir, 1e-8, coarse_down, 1e-8},  // given below the stop: kept
        {change_dir, 1e-8, coarse_up, 2e-8},
        {resurrection, 0.05, coarse_up, 0.1},
        {resurrection, 7.5, coarse_up, 7.5},  // above 1, as the command line allows: kept
        {resurrection, 7.5, fine_up, 7.5},
        {resurrection, 7.5, coarse_down, 5},
        {resurrection, 7.5, fine_down, 7.4},
        {new_food, 0.1, fine_down, 0.099},
        {new_food, 0.1, fine_up, 0.11},
        {new_food, 0.2, coarse_down, 0.1},
        {freq, 30, fine_up, 31},
        {freq, 30, fine_down, 29},
        {freq, 30, coarse_up, 50},
        {freq, 30, coarse_down, 20},
        {freq, 1, fine_down, 1},
        {freq, 1, coarse_down, 1},
        {freq, 2, coarse_down, 1},
        {freq, 999, coarse_up, 1000},
        {freq, 1000, fine_up, 1000},
        {freq, 5000, coarse_up, 5000},
        {freq, 5000, fine_up, 5000},
        {freq, 5000, coarse_down, 2000},
        {freq, 5000, fine_down, 4999},
    };
    for (const step_case& c : cases) {
        explore_params p = params_with(c.param, c.from);
        const explore_params before = p;
        const bool moved = explore_param_step(&p, c.param, c.step);
        const std::string name = std::string(explore_param_name(c.param)) + " " +
                                 std::to_string(c.from) + " step " +
                                 std::to_string(static_cast<int>(c.step));
        EXPECT_EQ(value_of(&p, c.param), c.to) << name;
        EXPECT_EQ(moved, c.to != c.from) << name;
        // The others stay.
        for (int32_t i = 0; i < explore_params_nb; i++) {
            if (i != c.param) {
                EXPECT_EQ(value_of(&p, i), value_of(&before, i)) << name << ", " << i;
            }
        }
    }
}

// However long the walk, every value keeps the rules the command line holds the world to, and a
// probability walked from a short decimal stays one, of two digits at most (0.051, never
// 0.051000000000000004).
TEST(explore_params, walks_keep_the_arguments_rules_and_short_decimals) {
    std::mt19937 random(5);
    explore_params p{0.01, 0.05, 0.1, 30};
    const args example = args_example();
    for (int n = 0; n < 20000; n++) {
        const auto i = static_cast<int32_t>(random() % explore_params_nb);
        explore_param_step(&p, i, static_cast<param_step>(random() % 4));
        const args a = explore_params_args(&example, &p);
        std::string range;
        ASSERT_EQ(args_broken(&a, &range), nullptr) << "after " << n << " steps";
        const std::string text = explore_param_text(&p, i);
        if (i != freq) {
            ASSERT_LE(significant_digits(text), 2u)
                << explore_param_name(i) << " " << text << " after " << n << " steps";
        }
        EXPECT_GE(value_of(&p, i), i == freq ? 1 : param_prob_lowest);
        EXPECT_LE(value_of(&p, i), i == freq ? param_freq_highest : param_prob_highest);
    }
}

// Applied, the values are in every worker record, as set-up would have put them there, and in
// the arguments a saved world writes; nothing else of the records changes.
TEST(explore_params, apply_writes_every_worker_record) {
    const args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 5, 23};
    const world_ptr w(world_create(&a));
    std::vector<worker> before(w->workers, w->workers + a.workers);
    const explore_params p{0.25, 2.0, 0.003, 7};
    explore_params_apply(w.get(), &p);
    const args with = explore_params_args(&a, &p);
    const world_ptr fresh(world_create(&with));
    for (int32_t i = 0; i < a.workers; i++) {
        const worker& k = w->workers[i];
        EXPECT_EQ(k.prob_change_dir, 0.25) << i;
        EXPECT_EQ(k.prob_resurrection, 2.0) << i;
        EXPECT_EQ(k.prob_new_food, 0.003) << i;
        EXPECT_EQ(k.period_us, fresh->workers[i].period_us) << i;
        EXPECT_EQ(k.seed, before[i].seed) << i;
        EXPECT_EQ(*k.seed, *before[i].seed) << i;
        EXPECT_EQ(k.assigned_cells, before[i].assigned_cells) << i;
        EXPECT_EQ(k.assigned_nb, before[i].assigned_nb) << i;
        EXPECT_EQ(k.workers_nb, before[i].workers_nb) << i;
    }
    EXPECT_EQ(args_difference(&w->given, &with), "");
    const explore_params back = explore_params_in(w.get());
    EXPECT_TRUE(explore_params_same(&back, &p));
}

// The changes by frame: several between two frames make one, one back to the values in force
// makes none, and the values in force at any frame follow them; cut, the later ones go.
TEST(explore_params, changes_by_frame) {
    const explore_params start{0.01, 0.05, 0.1, 30}, p1{0.02, 0.05, 0.1, 30},
        p2{0.02, 0.05, 0.1, 60};
    std::vector<explore_params_change> changes;
    const auto frames = [&changes] {
        std::vector<int64_t> f;
        for (const explore_params_change& c : changes)
            f.push_back(c.frame);
        return f;
    };
    explore_params_record(&changes, &start, 5, &p2);
    explore_params_record(&changes, &start, 5, &p1);
    ASSERT_EQ(frames(), std::vector<int64_t>{5});
    EXPECT_TRUE(explore_params_same(&changes[0].params, &p1));
    explore_params_record(&changes, &start, 5, &start);
    EXPECT_TRUE(changes.empty()) << "back to the start within the frame";
    explore_params_record(&changes, &start, 5, &p1);
    explore_params_record(&changes, &start, 9, &p1);
    EXPECT_EQ(frames(), std::vector<int64_t>{5}) << "the values in force are no change";
    explore_params_record(&changes, &start, 9, &p2);
    explore_params_record(&changes, &start, 12, &start);
    EXPECT_EQ(frames(), (std::vector<int64_t>{5, 9, 12}));
    const struct {
        int64_t frame;
        const explore_params* in_force;
    } at[] = {{0, &start}, {4, &start}, {5, &p1}, {8, &p1}, {9, &p2}, {11, &p2}, {12, &start}};
    for (const auto& c : at) {
        const explore_params p = explore_params_at(&changes, &start, c.frame);
        EXPECT_TRUE(explore_params_same(&p, c.in_force)) << "frame " << c.frame;
    }
    explore_params_cut(&changes, 9);
    EXPECT_EQ(frames(), std::vector<int64_t>{5});
    explore_params_cut(&changes, 0);
    EXPECT_TRUE(changes.empty());
}

// The graph marks a change at the first frame that ran with it, where figures_graph puts that
// frame's point; changes outside the frames kept are not marked.
TEST(explore_params, graph_marks_fall_on_their_frames) {
    auto f = std::make_unique<figures>();
    figures_clear(f.get());
    for (int64_t frame = 100; frame < 100 + figures_kept + 40; frame++) {
        frame_stats s{};
        s.frame = frame;
        s.alive = frame;
        figures_add(f.get(), &s, 0);
    }
    const explore_params p{0.02, 0.05, 0.1, 30};
    const std::vector<explore_params_change> changes = {
        {120, p}, {100 + 40 + 3, p}, {100 + figures_kept + 39, p}, {100 + figures_kept + 40, p}};
    std::vector<graph_point> points(figures_kept);
    const int32_t n = figures_graph(f.get(), figure_named("alive"), 10, 0, 511, 100, points.data());
    ASSERT_EQ(n, figures_kept);
    float xs[4];
    ASSERT_EQ(explore_params_marks(&changes, f.get(), 10, 511, xs), 2);
    EXPECT_EQ(xs[0], points[3].x);
    EXPECT_EQ(xs[1], points[figures_kept - 1].x);
}

namespace {

struct change_at {
    explore* e;
    int64_t frame;  // the still hook's frame of the run at which the panel steps
    std::vector<uint8_t> saved;
};

// As the explorer's still hook does: the frame counted, then a key of the panel, then the values
// applied and the world saved, all while the world stands still.
bool change_still(void* context, display_side*, int64_t frame) {
    auto* c = static_cast<change_at*>(context);
    c->e->frame++;
    if (frame == c->frame) {
        explore_param_pick(c->e, 1);
        explore_param_change(c->e, param_step::coarse_up);
        explore_params_due(c->e);
        EXPECT_TRUE(saved_world_encode(c->e->world, c->e->frame, &c->saved));
    }
    return false;
}

void frames_run(world* w, graphics* g, int64_t frames_nb, const frame_hooks* hooks) {
    run r;
    run_start(&r, w, g, frames_nb);
    run_frames(&r, hooks);
    run_join(&r);
}

std::vector<uint8_t> world_bytes(const world* w) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(saved_world_encode(w, w->frames_done, &bytes));
    return bytes;
}

}  // namespace

// A value changed in a still hook at frame K holds from frame K + 1 on: the world saved then
// holds it as its argument, and resumed it reaches the same world as the explorer's own run,
// which the change made another, at one worker and at four. Nothing is applied until asked for.
TEST(explore_params, a_change_between_frames_resumes_as_it_ran) {
    constexpr int64_t k = 12, more = 30;
    for (int32_t workers : {1, 4}) {
        const args a{96, 64, 9, 0.2, 0.05, 0.02, 0.3, 30, workers, 60};
        explore_options o;
        auto e = std::make_unique<explore>();
        explore_init(e.get(), &a, &o);
        explore_world_build(e.get(), nullptr);
        e->params_shown = true;
        const picture g(graphics_offscreen_init(a.width, a.height));
        change_at c{e.get(), k - 1, {}};
        const frame_hooks hooks{&c, nullptr, change_still, nullptr};
        frames_run(e->world, g.get(), k + more, &hooks);
        ASSERT_EQ(e->frame, k + more);
        ASSERT_EQ(e->params_changes.size(), 1u);
        EXPECT_EQ(e->params_changes[0].frame, k + 1);
        EXPECT_EQ(e->params.prob_resurrection, 0.05);
        EXPECT_TRUE(explore_params_changed(e.get()));
        EXPECT_EQ(e->notice, "from frame 13: prob_resurrection 0.05 (was 0.02)");
        for (int32_t i = 0; i < workers; i++)
            EXPECT_EQ(e->world->workers[i].prob_resurrection, 0.05) << workers << " workers, " << i;

        saved_world s;
        std::string why;
        ASSERT_TRUE(saved_world_parse(c.saved.data(), c.saved.size(), &s, &why)) << why;
        EXPECT_EQ(s.frames, k);
        EXPECT_EQ(s.arguments.prob_resurrection, 0.05);
        EXPECT_EQ(s.arguments.prob_change_dir, a.prob_change_dir);
        const world_ptr resumed(saved_world_build(&s));
        frames_run(resumed.get(), g.get(), more, nullptr);
        EXPECT_EQ(world_bytes(resumed.get()), world_bytes(e->world)) << workers << " workers";

        const world_ptr unchanged(world_create(&a));
        frames_run(unchanged.get(), g.get(), k + more, nullptr);
        EXPECT_NE(world_bytes(unchanged.get()), world_bytes(e->world))
            << workers << " workers: the change changed nothing";
        explore_world_free(e.get());
    }
}

// Stepped with the panel hidden, nothing moves; stepped with it shown, the world keeps its own
// values until they are due, and R's world starts again from its arguments with no change kept.
TEST(explore_params, stepped_values_wait_for_the_frame) {
    const args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 2, 9};
    explore_options o;
    auto e = std::make_unique<explore>();
    explore_init(e.get(), &a, &o);
    explore_world_build(e.get(), nullptr);
    explore_param_pick(e.get(), 3);
    explore_param_change(e.get(), param_step::coarse_up);
    EXPECT_FALSE(explore_params_changed(e.get())) << "the panel is hidden";
    const std::string name = explore_file_path(e.get(), "world");
    explore_act(e.get(), explore_action::params);
    explore_param_pick(e.get(), 5);
    EXPECT_EQ(e->param_picked, 3) << "the last row is the last";
    explore_param_change(e.get(), param_step::coarse_up);
    EXPECT_EQ(e->params.freq, 50);
    EXPECT_EQ(e->world->given.freq, 30);
    EXPECT_EQ(e->rate, 30);
    testing::internal::CaptureStderr();
    explore_params_due(e.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "blobule-explore: from frame 1: freq 50 (was 30)\n");
    EXPECT_EQ(e->world->workers[1].period_us, 20000.0);
    EXPECT_EQ(e->rate, 50) << "the rate aimed at follows freq";
    EXPECT_NE(explore_file_path(e.get(), "world"), name)
        << "a save is named after the arguments it holds";
    // Nothing new to apply: no change, no line.
    testing::internal::CaptureStderr();
    explore_params_due(e.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(e->params_changes.size(), 1u);

    explore_world_free(e.get());
    explore_world_build(e.get(), nullptr);
    EXPECT_FALSE(explore_params_changed(e.get()));
    EXPECT_TRUE(e->params_changes.empty());
    EXPECT_EQ(e->world->given.freq, 30);
    explore_world_free(e.get());
}

// Going back in the explorer: the keyframe store's bound, spacing and look-up, a keyframe set in
// a world as the world it was taken from, and a frame reached by going back, with or without
// changed values on the way, as the straight run's frame.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arg_table.h"
#include "display.h"
#include "explore.h"
#include "explore_params.h"
#include "figures.h"
#include "fixtures.h"
#include "keyframes.h"
#include "rewind.h"
#include "run.h"
#include "saved_world.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

// A keyframe of frame with words of food: the store looks at nothing else.
keyframe keyframe_sized(keyframe_store* s, int64_t frame, size_t words) {
    keyframe k = keyframes_room(s);
    k.frame = frame;
    k.food.resize(words);
    return k;
}

std::vector<int64_t> frames_kept(const keyframe_store* s) {
    std::vector<int64_t> frames;
    for (const keyframe& k : s->kept)
        frames.push_back(k.frame);
    return frames;
}

// Keyframes of frames first to last added in turn, each as the explorer reaches it.
void frames_add(keyframe_store* s, int64_t first, int64_t last, size_t words = 16) {
    for (int64_t f = first; f <= last; f++)
        keyframes_add(s, keyframe_sized(s, f, words), f);
}

}  // namespace

TEST(keyframes, the_nearest_at_or_before_a_frame) {
    keyframe_store s;
    keyframes_init(&s, int64_t{1} << 30);
    keyframes_clear(&s, 10);
    for (int64_t f : {10, 12, 13, 20})
        keyframes_add(&s, keyframe_sized(&s, f, 4), 20);
    ASSERT_EQ(frames_kept(&s), (std::vector<int64_t>{10, 12, 13, 20}));
    const struct {
        int64_t asked, found;  // -1: none
    } cases[] = {{9, -1}, {10, 10}, {11, 10}, {12, 12}, {13, 13}, {19, 13}, {20, 20}, {1000, 20}};
    for (const auto& c : cases) {
        const keyframe* k = keyframes_at_or_before(&s, c.asked);
        EXPECT_EQ(k == nullptr ? -1 : k->frame, c.found) << "frame " << c.asked;
        EXPECT_EQ(keyframes_holds(&s, c.asked), c.found == c.asked) << "frame " << c.asked;
    }
    EXPECT_EQ(keyframes_oldest(&s)->frame, 10);

    // Added again, a frame replaces its keyframe; those after a frame go together.
    keyframes_add(&s, keyframe_sized(&s, 13, 8), 20);
    ASSERT_EQ(frames_kept(&s), (std::vector<int64_t>{10, 12, 13, 20}));
    EXPECT_EQ(s.kept[2].food.size(), 8u);
    keyframes_drop_after(&s, 12);
    EXPECT_EQ(frames_kept(&s), (std::vector<int64_t>{10, 12}));
}

// Going back a frames from the frame the explorer is at runs at most about 2a / (keep - 1)
// frames again, a frame alone near it: every keyframe of rank r lies kept within keep * 2^r
// frames. Their number grows with the logarithm of the run's length.
TEST(keyframes, spacing_follows_the_distance_from_the_frame_shown) {
    const struct {
        int32_t keep;
        int64_t origin, last;
    } cases[] = {{2, 0, 3000}, {4, 0, 5000}, {16, 7, 4000}, {64, 1000, 3047}};
    for (const auto& c : cases) {
        const std::string name = "keep " + std::to_string(c.keep) + " from " +
                                 std::to_string(c.origin) + " to " + std::to_string(c.last);
        keyframe_store s;
        keyframes_init(&s, int64_t{1} << 40, c.keep);
        keyframes_clear(&s, c.origin);
        frames_add(&s, c.origin, c.last);
        EXPECT_EQ(keyframes_oldest(&s)->frame, c.origin) << name;
        for (int64_t t = c.origin; t <= c.last; t++) {
            const int64_t back = c.last - t;
            const int64_t replayed = t - keyframes_at_or_before(&s, t)->frame;
            const double most = std::max(0.0, 2.0 * static_cast<double>(back - 1) / (c.keep - 1));
            ASSERT_LE(static_cast<double>(replayed), most) << name << ": back " << back;
        }
        const double run_log = std::log2(static_cast<double>(c.last - c.origin + 1));
        EXPECT_LE(static_cast<double>(s.kept.size()), c.keep / 2.0 * (run_log + 2) + 1) << name;
    }
}

// Whatever the run, the keyframes stay within the budget, the frame shown among them: the
// spacing widens first, no more than the budget asks, and the origin goes only when keep is
// down to 2 and the run's levels of rank outnumber the room. The memory is taken once.
TEST(keyframes, the_budget_holds) {
    const size_t words = 1000;
    keyframe_store probe;
    keyframes_init(&probe, 0);
    const keyframe one = keyframe_sized(&probe, 0, words);
    const int64_t size = keyframe_bytes(&one);
    const struct {
        int64_t keyframes_room;  // the budget, in keyframes
        bool origin_kept;        // over 20000 frames, some 15 levels of rank
    } cases[] = {{1000, true}, {100, true}, {30, true}, {12, false}, {3, false}};
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.keyframes_room) + " keyframes of room";
        keyframe_store s;
        keyframes_init(&s, c.keyframes_room * size);
        keyframes_clear(&s, 0);
        int32_t keep = s.keep;
        // Keyframes whose room was not a spare's, and adds after which the store held more.
        int64_t made = 0, grew = 0;
        for (int64_t f = 0; f <= 20000; f++) {
            keyframe k = keyframes_room(&s);
            made += k.food.capacity() == 0;
            k.frame = f;
            k.food.resize(words);
            const size_t before = s.kept.size();
            keyframes_add(&s, std::move(k), f);
            grew += s.kept.size() > before;
            int64_t held = 0;
            for (const keyframe& k : s.kept)
                held += keyframe_bytes(&k);
            for (const keyframe& k : s.spare)
                held += keyframe_bytes(&k);
            ASSERT_EQ(held, s.held) << name << ", frame " << f;
            ASSERT_LE(s.held, s.budget) << name << ", frame " << f;
            ASSERT_TRUE(keyframes_holds(&s, f)) << name << ", frame " << f;
            // Halved only when the keyframes would otherwise outgrow the room.
            if (s.keep < keep) {
                ASSERT_GE(static_cast<double>(s.kept.size()), c.keyframes_room / 3.0)
                    << name << ", frame " << f << ", keep " << s.keep;
            }
            keep = s.keep;
        }
        EXPECT_EQ(keyframes_oldest(&s)->frame == 0, c.origin_kept) << name;
        // New memory only as the store grows, and once for the spare: else a keyframe takes the
        // room of one let go.
        EXPECT_LE(made, grew + 1) << name;
    }
    // A keyframe larger than the whole budget is not kept.
    keyframe_store s;
    keyframes_init(&s, size - 1);
    frames_add(&s, 0, 5, words);
    EXPECT_EQ(keyframes_oldest(&s), nullptr);
    EXPECT_LE(s.held, s.budget);
}

// Keyframes are taken every frame while taking one costs at most 1% of the time between
// frames, else every 2nd, 4th ... up to every 64th frame.
TEST(keyframes, the_stride_holds_their_cost_to_a_hundredth_of_the_frames) {
    const struct {
        double take_ns, between_ns;
        int32_t stride;
    } cases[] = {
        {50e3, 33e6, 1},  // a paced 4K world at 30 frames a second
        {50e3, 5e6, 1},   // exactly 1%
        {50e3, 4.9e6, 2}, {50e3, 2e6, 4}, {50e3, 0.5e6, 16},
        {1e6, 1e5, 64},   {0, 1e6, 1},    {50e3, 0, 1},  // the time between frames not known yet
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyframes_stride(c.take_ns, c.between_ns), c.stride)
            << c.take_ns << " ns a keyframe, " << c.between_ns << " ns between frames";
}

TEST(keyframes, the_budget_is_at_most_256_mb) {
    const int64_t budget = keyframes_budget_default();
    EXPECT_GT(budget, 0);
    EXPECT_LE(budget, int64_t{256} << 20);
}

namespace {

struct world_case {
    args a;
    int64_t frames;
};

// Boards whose width is no multiple of 64 and height no multiple of 8 among them, food and
// resurrections in each.
const world_case worlds[] = {
    {{100, 61, 3, 0.3, 0.05, 0.3, 0.2, 30, 1, 40}, 25},
    {{130, 75, 9, 0.2, 0.02, 0.2, 0.1, 30, 4, 60}, 40},
    {{320, 240, 3, 0.02, 0.01, 0.05, 0.5, 30, 4, 60}, 30},
};

std::string world_name(const args& a) {
    return std::to_string(a.width) + "x" + std::to_string(a.height) + " w" +
           std::to_string(a.workers);
}

world* world_of_explore(const explore* e) {
    return e->world;
}

world_ptr world_built(const args* a) {
    return world_ptr(world_create(a));
}

// Frames of w, each its picture drawn into g, with hooks.
void frames_run(world* w, graphics* g, int64_t frames, const frame_hooks* hooks = nullptr) {
    const frame_hooks none{nullptr, nullptr, nullptr, nullptr};
    run r;
    run_start(&r, w, g, frames);
    run_frames(&r, hooks != nullptr ? hooks : &none);
    run_join(&r);
}

std::vector<uint8_t> world_bytes(const world* w, int64_t frame) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(saved_world_encode(w, frame, &bytes));
    return bytes;
}

std::vector<uint32_t> pixels_of(const graphics* g) {
    return std::vector<uint32_t>(g->pixels, g->pixels + static_cast<size_t>(g->width) * g->height);
}

// The straight run: frames of a world built from a, the values of changes written at their
// frames; its saved world and picture.
struct straight {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> pixels;
};

straight straight_run(const args* a, int64_t frames,
                      const std::vector<explore_params_change>& changes = {}) {
    const world_ptr w = world_built(a);
    const picture g(graphics_offscreen_init(a->width, a->height));
    board_draw(g.get(), w->board);
    int64_t done = 0;
    for (const explore_params_change& c : changes) {
        if (c.frame - 1 > frames)
            break;
        frames_run(w.get(), g.get(), c.frame - 1 - done);
        done = c.frame - 1;
        explore_params_apply(w.get(), &c.params);
    }
    frames_run(w.get(), g.get(), frames - done);
    return {world_bytes(w.get(), frames), pixels_of(g.get())};
}

// The explorer's own frame, as blobule-explore's still hook has it.
bool explored_still(void* context, display_side* d, int64_t) {
    auto* e = static_cast<explore*>(context);
    e->frame++;
    frame_stats s;
    frame_stats_collect(d, &s);
    s.frame = e->frame;
    figures_add(&e->seen, &s, 0);
    rewind_keep(e, d->world);
    rewind_params_due(e);
    return false;
}

// As blobule-explore runs a stretch: the values due written first.
void explored_run(explore* e, graphics* g, int64_t frames) {
    rewind_params_due(e);
    const frame_hooks hooks{e, nullptr, explored_still, nullptr};
    frames_run(e->world, g, frames, &hooks);
}

struct explorer {
    std::unique_ptr<explore> e = std::make_unique<explore>();
    picture g;
    explorer(const args* a, int64_t budget = keyframes_budget_default(), int32_t keep = 64,
             const saved_world* from = nullptr) {
        explore_options o;
        explore_init(e.get(), a, &o);
        keyframes_init(&e->rw.store, budget, keep);
        g.reset(graphics_offscreen_init(a->width, a->height));
        explore_world_build(e.get(), from);
        board_draw(g.get(), e->world->board);
    }
    ~explorer() { explore_world_free(e.get()); }
    explorer(const explorer&) = delete;
    explorer& operator=(const explorer&) = delete;
};

}  // namespace

// A keyframe set in another world of the same arguments gives the world it was taken from,
// the food grid from its rows, byte for byte as a saved world holds it.
TEST(keyframes, a_keyframe_restored_is_the_world_taken) {
    for (const world_case& c : worlds) {
        const world_ptr w = world_built(&c.a);
        const picture g(graphics_offscreen_init(c.a.width, c.a.height));
        frames_run(w.get(), g.get(), c.frames);
        keyframe k;
        keyframe_take(w.get(), c.frames, &k);
        const world_ptr other = world_built(&c.a);
        keyframe_restore(&k, other.get());
        EXPECT_EQ(other.get()->frames_done, c.frames) << world_name(c.a);
        EXPECT_EQ(world_bytes(other.get(), c.frames), world_bytes(w.get(), c.frames))
            << world_name(c.a);
        // And it goes on as the world it was taken from.
        frames_run(w.get(), g.get(), 10);
        const picture g_other(graphics_offscreen_init(c.a.width, c.a.height));
        frames_run(other.get(), g_other.get(), 10);
        EXPECT_EQ(world_bytes(other.get(), c.frames + 10), world_bytes(w.get(), c.frames + 10))
            << world_name(c.a);
        EXPECT_EQ(pixels_of(g_other.get()), pixels_of(g.get())) << world_name(c.a);
    }
}

// Back one frame, or many, from a run: the picture, the saved world and the figures of the
// straight run of that many frames, at 1 and at 4 workers, with the keyframes spaced widely or
// closely; forward again, the frames that ran.
TEST(rewind, a_frame_gone_back_to_is_the_straight_run_s) {
    const struct {
        int64_t run, back;
        int32_t keep;
    } steps[] = {{30, 1, 64}, {40, 1, 1}, {60, 37, 2}, {25, 25, 64}, {50, 100, 4}};
    for (const world_case& c : worlds)
        for (const auto& st : steps) {
            const std::string name = world_name(c.a) + ", " + std::to_string(st.run) +
                                     " frames, back " + std::to_string(st.back) + ", keep " +
                                     std::to_string(st.keep);
            explorer x(&c.a, keyframes_budget_default(), st.keep);
            explore* e = x.e.get();
            explored_run(e, x.g.get(), st.run);
            const int64_t target = std::max<int64_t>(0, st.run - st.back);
            std::vector<frame_stats> seen;
            for (int64_t i = 0; i < e->seen.rows_nb; i++)
                seen.push_back(e->seen.rows[i]);
            rewind_back(e, st.back);
            EXPECT_TRUE(e->paused) << name;
            rewind_go(e, x.g.get());
            ASSERT_EQ(e->frame, target) << name;
            const straight s = straight_run(&c.a, target);
            EXPECT_EQ(world_bytes(world_of_explore(e), target), s.bytes) << name;
            EXPECT_EQ(pixels_of(x.g.get()), s.pixels) << name;
            const frame_stats* last = figures_last(&e->seen);
            ASSERT_NE(last, nullptr) << name;
            EXPECT_EQ(last->frame, target) << name;
            if (target > 0) {
                const frame_stats& was = seen[static_cast<size_t>(target)];
                EXPECT_EQ(std::vector<int64_t>({last->alive, last->mass_total, last->food,
                                                last->eaten, last->resurrected}),
                          std::vector<int64_t>(
                              {was.alive, was.mass_total, was.food, was.eaten, was.resurrected}))
                    << name;
            }
            EXPECT_EQ(e->seen.rows_nb, target + 1) << name << ": the graph ends at the frame";
            EXPECT_EQ(e->notice.empty(), st.back <= st.run) << name << ": " << e->notice;

            explored_run(e, x.g.get(), st.run - target);
            const straight forward = straight_run(&c.a, st.run);
            EXPECT_EQ(world_bytes(world_of_explore(e), st.run), forward.bytes) << name;
            EXPECT_EQ(pixels_of(x.g.get()), forward.pixels) << name;
        }
}

// Values changed along the way are written again at their frames: the frame reached is the one
// that ran with them, not the one the first values would have made.
TEST(rewind, values_changed_on_the_way_are_replayed_at_their_frames) {
    const args a{130, 75, 9, 0.2, 0.02, 0.2, 0.1, 30, 4, 60};
    const std::vector<explore_params_change> changes = {
        {8, {0.5, 0.9, 0.6, 30}},
        {21, {0.0, 0.0, 0.0, 10}},
    };
    const struct {
        int64_t back;
        int32_t keep;
    } cases[] = {{1, 1}, {15, 1}, {12, 64}, {29, 1}, {30, 2}};
    for (const auto& c : cases) {
        const std::string name =
            "back " + std::to_string(c.back) + ", keep " + std::to_string(c.keep);
        explorer x(&a, keyframes_budget_default(), c.keep);
        explore* e = x.e.get();
        e->params_changes = changes;
        explored_run(e, x.g.get(), 30);
        rewind_back(e, c.back);
        rewind_go(e, x.g.get());
        const int64_t target = 30 - c.back;
        ASSERT_EQ(e->frame, target) << name;
        const straight s = straight_run(&a, target, changes);
        EXPECT_EQ(world_bytes(world_of_explore(e), target), s.bytes) << name;
        EXPECT_EQ(pixels_of(x.g.get()), s.pixels) << name;
        // The values in force are those of the frame reached, for the frames to come.
        const explore_params start = explore_params_of(&a);
        const explore_params p = explore_params_at(&changes, &start, target + 1);
        EXPECT_EQ(e->world->workers[3].prob_resurrection, p.prob_resurrection) << name;
        if (target >= 8) {
            EXPECT_NE(straight_run(&a, target).bytes, s.bytes) << name << ": the change shows";
        }
    }
}

// A value changed in the panel after going back branches the run: the keyframes and the
// changes of the future it leaves are let go, and the frames from there run with the new value.
// Going forward without a change runs the changes kept, as they ran.
TEST(rewind, a_change_after_going_back_branches) {
    const args a{100, 61, 3, 0.3, 0.05, 0.3, 0.2, 30, 1, 40};
    const explore_params_change kept{25, {0.5, 0.9, 0.6, 30}};
    explorer x(&a);
    explore* e = x.e.get();
    e->params_changes = {kept};
    explored_run(e, x.g.get(), 30);
    rewind_back(e, 20);
    rewind_go(e, x.g.get());
    ASSERT_EQ(e->frame, 10);
    // On without a change: the change at 25 runs again.
    explored_run(e, x.g.get(), 20);
    EXPECT_EQ(world_bytes(world_of_explore(e), 30), straight_run(&a, 30, {kept}).bytes);

    rewind_back(e, 20);
    rewind_go(e, x.g.get());
    ASSERT_EQ(e->frame, 10);
    e->params.prob_resurrection = 0.0;
    rewind_params_due(e);
    const explore_params_change now{11, e->params};
    ASSERT_EQ(e->params_changes.size(), 1u);
    EXPECT_EQ(e->params_changes[0].frame, now.frame);
    EXPECT_EQ(keyframes_at_or_before(&e->rw.store, 1000)->frame, 10);
    explored_run(e, x.g.get(), 20);
    EXPECT_EQ(world_bytes(world_of_explore(e), 30), straight_run(&a, 30, {now}).bytes);
    rewind_back(e, 5);
    rewind_go(e, x.g.get());
    EXPECT_EQ(world_bytes(world_of_explore(e), 25), straight_run(&a, 25, {now}).bytes);
}

// A resumed world's oldest keyframe is its saved frame: past it, going back stops there, and
// says so. So does a store too small to keep the origin.
TEST(rewind, past_the_oldest_keyframe_stops_there_and_says_so) {
    const args a{130, 75, 9, 0.2, 0.02, 0.2, 0.1, 30, 4, 60};
    const world_ptr w = world_built(&a);
    const picture g(graphics_offscreen_init(a.width, a.height));
    frames_run(w.get(), g.get(), 20);
    saved_world saved;
    std::string why;
    const std::vector<uint8_t> bytes = world_bytes(w.get(), 20);
    ASSERT_TRUE(saved_world_parse(bytes.data(), bytes.size(), &saved, &why)) << why;
    {
        explorer x(&a, keyframes_budget_default(), 64, &saved);
        explore* e = x.e.get();
        explored_run(e, x.g.get(), 10);
        rewind_jump(e);
        rewind_go(e, x.g.get());
        EXPECT_EQ(e->frame, 20);
        EXPECT_EQ(world_bytes(world_of_explore(e), 20), bytes);
        EXPECT_EQ(pixels_of(x.g.get()), straight_run(&a, 20).pixels);
        EXPECT_NE(e->notice.find("before the oldest keyframe kept, frame 20"), std::string::npos)
            << e->notice;
        EXPECT_FALSE(explore_events_known(e, figures_last(&e->seen)));
    }
    keyframe probe;
    keyframe_take(w.get(), 0, &probe);
    // Room for two: whatever the stride, a third keyframe comes within 200 frames, and the origin,
    // furthest from the frame shown, goes.
    explorer x(&a, 2 * keyframe_bytes(&probe), 2);
    explore* e = x.e.get();
    explored_run(e, x.g.get(), 200);
    const int64_t oldest = keyframes_oldest(&e->rw.store)->frame;
    ASSERT_GT(oldest, 0);
    rewind_back(e, 200);
    rewind_go(e, x.g.get());
    EXPECT_EQ(e->frame, oldest);
    EXPECT_EQ(world_bytes(world_of_explore(e), oldest), straight_run(&a, oldest).bytes);
    EXPECT_NE(e->notice.find("frame 0 is before the oldest keyframe kept, frame " +
                             std::to_string(oldest)),
              std::string::npos)
        << e->notice;
}

// Digits typed before J give its count, which the overlay shows; a 0 before any is the key of
// the whole board; Backspace takes a digit back.
TEST(rewind, the_count_typed_for_j) {
    const args a{64, 48, 7, 0.1, 0.01, 0.05, 0.5, 30, 1, 5};
    explorer x(&a);
    explore* e = x.e.get();
    EXPECT_FALSE(rewind_digit(e, 0));
    EXPECT_EQ(rewind_line(e), "");
    for (int32_t d : {2, 0, 5})
        EXPECT_TRUE(rewind_digit(e, d));
    EXPECT_EQ(rewind_line(e), "J: back 205 frames");
    EXPECT_TRUE(rewind_erase(e));
    EXPECT_EQ(rewind_line(e), "J: back 20 frames");
    rewind_jump(e);
    EXPECT_EQ(e->rw.back_pending, 20);
    EXPECT_EQ(rewind_line(e), "");
    EXPECT_FALSE(rewind_erase(e));
    rewind_jump(e);
    EXPECT_EQ(e->rw.back_pending, rewind_jump_default);
    // No more digits than the frame counter holds.
    for (int32_t i = 0; i < 30; i++)
        rewind_digit(e, 9);
    EXPECT_EQ(e->rw.count, 999999999999999999);
}

// Going back that runs many frames again says so first, as it keeps the window waiting; a step
// back says nothing.
TEST(rewind, a_long_way_back_is_announced) {
    const args a{100, 61, 3, 0.3, 0.05, 0.3, 0.2, 30, 1, 40};
    explorer x(&a, keyframes_budget_default(), 2);
    explore* e = x.e.get();
    explored_run(e, x.g.get(), 400);
    rewind_back(e, 1);
    rewind_announce(e);
    EXPECT_EQ(e->notice, "");
    rewind_go(e, x.g.get());
    ASSERT_EQ(e->frame, 399);
    // With keep 2, 250 frames back only the multiples of 256 are kept: 0, and 256 is past 149.
    rewind_back(e, 249);
    rewind_announce(e);
    EXPECT_EQ(e->notice, "going back to frame 150: running 150 frames again from frame 0");
    rewind_go(e, x.g.get());
    EXPECT_EQ(e->frame, 150);
    EXPECT_EQ(world_bytes(world_of_explore(e), 150), straight_run(&a, 150).bytes);
}

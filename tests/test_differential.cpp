// The product's frame against the plain loops of reference.h: with one worker every cell, food
// slot, generator state and pixel must come out the same, whatever the world and however many
// frames; with several workers each worker's own events must be the same list.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apply.h"
#include "cell.h"
#include "display.h"
#include "fixtures.h"
#include "frame.h"
#include "graphics.h"
#include "plans_given.h"
#include "queue.h"
#include "reference.h"
#include "run.h"
#include "simulation.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

struct cell_field {
    const char* name;
    int64_t (*get)(const cell&);
};

const cell_field cell_fields_named[] = {
    {"id", [](const cell& c) { return int64_t{c.id}; }},
    {"x", [](const cell& c) { return int64_t{c.x}; }},
    {"y", [](const cell& c) { return int64_t{c.y}; }},
    {"direction", [](const cell& c) { return int64_t{c.direction}; }},
    {"alive", [](const cell& c) { return int64_t{c.alive}; }},
    {"mass", [](const cell& c) { return int64_t{c.mass}; }},
    {"radius", [](const cell& c) { return int64_t{c.radius}; }},
    {"color", [](const cell& c) { return int64_t{c.color}; }},
    {"mass_cap", [](const cell& c) { return int64_t{c.mass_cap}; }},
};

// The first difference between the product's world and the reference's, in words, with the
// number of food slots that differ; empty when the two are the same.
std::string world_diff(const world* product, const world* reference) {
    std::ostringstream out;
    for (int32_t i = 0; i < product->workers_nb; i++)
        if (*product->workers[i].seed != *reference->workers[i].seed) {
            out << "worker " << i << " generator state: product " << *product->workers[i].seed
                << ", reference " << *reference->workers[i].seed;
            return out.str();
        }
    const board* p = product->board;
    const board* r = reference->board;
    for (int32_t id = 0; id < p->cells_nb; id++)
        for (const cell_field& f : cell_fields_named)
            if (f.get(p->cells[id]) != f.get(r->cells[id])) {
                out << "cell " << id << " " << f.name << ": product " << f.get(p->cells[id])
                    << ", reference " << f.get(r->cells[id]);
                return out.str();
            }
    int64_t differ_nb = 0;
    for (int32_t x = 0; x < p->width; x++)
        for (int32_t y = 0; y < p->height; y++)
            if (food_load(p, x, y) != food_load(r, x, y)) {
                if (differ_nb++ == 0)
                    out << "food slot (" << x << ", " << y << "): product "
                        << int{food_load(p, x, y)} << ", reference " << int{food_load(r, x, y)};
            }
    if (differ_nb != 0)
        out << " (" << differ_nb << " slots differ)";
    return out.str();
}

std::string pixels_diff(const graphics* product, const graphics* reference) {
    const int64_t pixels_nb = int64_t{product->width} * product->height;
    int64_t first = -1, differ_nb = 0;
    for (int64_t i = 0; i < pixels_nb; i++)
        if (product->pixels[i] != reference->pixels[i] && differ_nb++ == 0)
            first = i;
    if (differ_nb == 0)
        return "";
    char text[160];
    std::snprintf(text, sizeof text,
                  "pixel (%" PRId64 ", %" PRId64 "): product %06" PRIx32 ", reference %06" PRIx32
                  " (%" PRId64 " pixels differ)",
                  first % product->width, first / product->width, product->pixels[first],
                  reference->pixels[first], differ_nb);
    return text;
}

using event = std::pair<int32_t, int32_t>;  // eater, victim

std::vector<event> queue_drain(queue* q) {
    std::vector<event> events;
    eat_event word;
    while (dequeue(q, &word) == 0)
        events.emplace_back(eat_event_eater(word), eat_event_victim(word));
    return events;
}

// The plain loops' phase 2 of every worker in index order, through a queue of their own: the
// queue as the rules allow it.
std::vector<event> reference_events(const world_ptr& w) {
    queue* plain = new queue;
    queue_init(plain);
    for (int32_t i = 0; i < w->workers_nb; i++)
        reference_worker_phase2(&w->workers[i], plain);
    std::vector<event> events = queue_drain(plain);
    queue_free(plain);
    return events;
}

std::string events_diff(const std::vector<event>& product, const std::vector<event>& reference) {
    std::ostringstream out;
    for (size_t i = 0; i < product.size() || i < reference.size(); i++) {
        if (i < product.size() && i < reference.size() && product[i] == reference[i])
            continue;
        out << "event " << i << ": product ";
        if (i < product.size())
            out << "(" << product[i].first << " eats " << product[i].second << ")";
        else
            out << "none";
        out << ", reference ";
        if (i < reference.size())
            out << "(" << reference[i].first << " eats " << reference[i].second << ")";
        else
            out << "none";
        out << "; " << product.size() << " events against " << reference.size();
        break;
    }
    return out.str();
}

enum class food_kind { empty, full, sparse, dense };

const char* food_name(food_kind kind) {
    const char* names[] = {"no food", "full grid", "sparse food", "dense food"};
    return names[static_cast<int>(kind)];
}

// The same grid for the same kind and seed, whatever the board it goes on.
void foods_make(const world_ptr& w, food_kind kind, uint32_t seed) {
    const double p[] = {0.0, 2.0, 0.03, 0.4};
    const board* b = w->board;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            food_store(w->board, x, y, rand_chance(p[static_cast<int>(kind)], &seed) ? 1 : 0);
}

// Cells scattered by a generator of their own over a rectangle that may reach past the board,
// with masses and colours from short lists, so that equal masses and colours are common.
struct crowd {
    const char* name;
    int32_t width, height, cells_nb;
    int32_t x_lo, x_hi, y_lo, y_hi;
    std::vector<int32_t> masses;
    int32_t colours_nb;
    double prob_dead;
    int32_t cap_room = 0;  // mass_cap: the mass and up to this much more, or with 0 the height
};

void crowd_put(const world_ptr& w, const crowd& c, uint32_t seed) {
    for (int32_t id = 0; id < c.cells_nb; id++) {
        const int32_t x = rand_between(c.x_lo, c.x_hi, &seed);
        const int32_t y = rand_between(c.y_lo, c.y_hi, &seed);
        // rand_between(0, n) gives n only for its largest draw: folded onto 0.
        const auto masses_nb = static_cast<int32_t>(c.masses.size());
        const int32_t mass = c.masses[rand_between(0, masses_nb, &seed) % masses_nb];
        const int32_t colour = rand_between(0, c.colours_nb, &seed) % c.colours_nb;
        const int32_t cap =
            c.cap_room == 0 ? int_max(c.height, mass) : mass + rand_between(0, c.cap_room, &seed);
        cell* put = world_put(
            w, id, cell_at(x, y, mass, 0x010203 * static_cast<uint32_t>(colour + 1), cap));
        put->direction = static_cast<uint32_t>(rand_between(0, 8, &seed));
        if (rand_chance(c.prob_dead, &seed))
            put->alive = 0;
    }
}

const crowd crowds[] = {
    {"tiny board, centres off every edge", 16, 9, 60, -30, 46, -30, 39, {5, 6, 7, 8, 9}, 3, 0.2},
    {"tiny board, crowded", 16, 9, 40, 0, 16, 0, 9, {5, 6, 7, 8, 9}, 4, 0.0},
    {"odd-sized board", 61, 37, 120, -25, 86, -25, 62, {5, 6, 9, 20, 37}, 5, 0.1},
    {"one colour", 200, 150, 400, -20, 220, -20, 170, {5, 6, 30, 100}, 1, 0.1},
    {"two colours, dense", 200, 150, 600, 80, 120, 55, 95, {5, 6, 7, 30, 31, 100, 150}, 2, 0.1},
    // Most pixels of a 50 x 50 square hold a centre, so victims stand at every offset from
    // their eaters, right on the edge of the disc among them.
    {"packed crowd", 200, 150, 1500, 40, 90, 40, 90, {5, 6, 7, 8, 9}, 4, 0.05},
    {"equal masses", 200, 150, 300, 0, 200, 0, 150, {30}, 6, 0.0},
    {"tall board, huge radii",
     16,
     20000,
     400,
     -900,
     916,
     -900,
     20900,
     {5, 100, 1000, 5000, 20000},
     5,
     0.1},
    {"wide board", 5000, 40, 300, -60, 5060, -60, 100, {5, 7, 40, 400}, 8, 0.2},
    // Discs of radius 63, 64 and 65 on either side of where a search starts to narrow its rows,
    // and giants with far more victims than a short sort is kept for.
    {"giants in a crowd",
     640,
     400,
     1200,
     -90,
     730,
     -90,
     490,
     {5, 5, 5, 6, 6, 7, 8, 30, 99, 100, 101, 900, 2000},
     5,
     0.05},
    {"all dead", 100, 100, 50, 0, 100, 0, 100, {5, 30}, 3, 2.0},
};

// Where the order of the events counts: cells that eat and are eaten in the same frame, growth
// that the cap stops, long chains of eaters.
const crowd feasts[] = {
    {"packed, many masses, tight caps",
     120,
     90,
     700,
     20,
     100,
     15,
     75,
     {5, 6, 7, 8, 9, 11, 14, 18, 23, 30, 40, 60},
     3,
     0.05,
     12},
    {"packed, two colours, caps far",
     100,
     80,
     500,
     30,
     70,
     20,
     60,
     {5, 7, 9, 12, 20, 50},
     2,
     0.0,
     400},
    {"sparse, every mass, caps at the mass",
     300,
     200,
     400,
     0,
     300,
     0,
     200,
     {5, 6, 7, 8},
     5,
     0.1,
     1},
};

// A line of cells each a little heavier than the one before, colours alternating, so close that
// each eats most of those before it: every meal needs the meals before it.
void chain_put(const world_ptr& w, int32_t cells_nb, uint32_t seed) {
    for (int32_t id = 0; id < cells_nb; id++) {
        const int32_t mass = 5 + id;
        const int32_t cap = mass + rand_between(0, 40, &seed);
        world_put(w, id, cell_at(10 + 3 * id, 20, mass, id % 2 == 0 ? 0x0000ff : 0x00ff00, cap))
            ->direction = 8;
    }
}

}  // namespace

// Cells over every edge and corner and beyond, on every kind of grid, small and huge radii.
TEST(differential, cell_eat_food) {
    struct board_case {
        int32_t width, height;
        std::vector<int32_t> masses;
        std::vector<food_kind> foods;
        bool every_place;  // all places against each other, or only the corners and centre
    };
    const board_case boards[] = {
        {16,
         9,
         {5, 9, 100},
         {food_kind::empty, food_kind::full, food_kind::sparse, food_kind::dense},
         true},
        {61, 37, {5, 37, 400}, {food_kind::full, food_kind::sparse, food_kind::dense}, true},
        {16, 20000, {2000, 20000}, {food_kind::full, food_kind::dense}, false},
    };
    int failures_nb = 0;
    for (const board_case& bc : boards) {
        const world_ptr product = world_make(bc.width, bc.height, 1);
        const world_ptr reference = world_make(bc.width, bc.height, 1);
        for (food_kind food : bc.foods)
            for (int32_t mass : bc.masses) {
                const int32_t r = cell_radius(mass), w = bc.width, h = bc.height;
                const std::vector<int32_t> xs = {-r - 1, -r,        -r / 2, -1,       0,
                                                 1,      w / 2,     w - 2,  w - 1,    w,
                                                 w + 1,  w + r / 2, w + r,  w + r + 1};
                const std::vector<int32_t> ys = {-r - 1, -r,        -r / 2, -1,       0,
                                                 1,      h / 2,     h - 2,  h - 1,    h,
                                                 h + 1,  h + r / 2, h + r,  h + r + 1};
                std::vector<std::pair<int32_t, int32_t>> places;
                for (int32_t x : xs)
                    for (int32_t y : ys)
                        if (bc.every_place ||
                            ((x == -r / 2 || x == w / 2 || x == w + r / 2) &&
                             (y == -r / 2 || y == 1 || y == h / 2 || y == h - 2 || y == h + r / 2)))
                            places.emplace_back(x, y);
                for (auto [x, y] : places) {
                    const uint32_t seed = static_cast<uint32_t>(x) * 7919u +
                                          static_cast<uint32_t>(y) * 104729u +
                                          static_cast<uint32_t>(mass);
                    cell* cells[2];
                    const world_ptr* worlds[2] = {&product, &reference};
                    for (int side = 0; side < 2; side++) {
                        const world_ptr& sw = *worlds[side];
                        foods_make(sw, food, 99);
                        cells[side] =
                            world_put(sw, 0, cell_at(x, y, mass, 0xabcdef, int_max(h, mass + 1)));
                        *sw->workers[0].seed = seed;
                        sw->workers[0].prob_new_food = 0.7;
                    }
                    cell_eat_food(cells[0], &product->workers[0]);
                    reference_cell_eat_food(cells[1], &reference->workers[0]);
                    const std::string diff = world_diff(product.get(), reference.get());
                    if (!diff.empty()) {
                        ADD_FAILURE() << bc.width << " x " << bc.height << ", " << food_name(food)
                                      << ", mass " << mass << " (radius " << r << ") at (" << x
                                      << ", " << y << "): " << diff;
                        ASSERT_LT(++failures_nb, 5) << "further cases not run";
                    }
                }
            }
    }
}

// Phase 2 on one thread against the plain loops, worker after worker, once every worker has
// filed its cells as phase 1 would have.
TEST(differential, phase2) {
    int failures_nb = 0;
    for (const crowd& c : crowds)
        for (int32_t workers_nb : {1, 3, 8}) {
            const world_ptr w = world_make(c.width, c.height, c.cells_nb, workers_nb);
            crowd_put(w, c, 12345);
            for (int32_t i = 0; i < workers_nb; i++)
                worker_index_cells(&w->workers[i]);
            phase2_alone(w);
            const std::vector<event> product = queue_drain(w->queue);
            const std::string diff = events_diff(product, reference_events(w));
            if (!diff.empty()) {
                ADD_FAILURE() << c.name << ", " << workers_nb << " workers: " << diff;
                ASSERT_LT(++failures_nb, 5) << "further cases not run";
            }
        }
}

// A large disc's search reads each row of buckets only as far as the disc reaches in it: cells
// on every lattice point of a ring around the disc's edge, just inside and just outside, with
// the eater on and beside bucket corners and beyond the board's edges.
TEST(differential, phase2_disc_edges) {
    struct eater_case {
        int32_t x, y, mass;
    };
    const eater_case eaters[] = {
        {320, 320, 100},  {319, 351, 100},  {320, 192, 900}, {333, 207, 2000}, {-5, 10, 900},
        {650, 410, 2000}, {40, -100, 2000}, {300, 500, 900}, {31, 32, 300},
    };
    const int32_t width = 640, height = 400;
    int failures_nb = 0;
    for (const eater_case& e : eaters)
        for (int32_t workers_nb : {1, 3}) {
            const int64_t r = cell_radius(e.mass);
            std::vector<std::pair<int32_t, int32_t>> ring;
            for (int64_t dx = -r - 2; dx <= r + 2; dx++)
                for (int64_t dy = -r - 2; dy <= r + 2; dy++) {
                    const int64_t d2 = dx * dx + dy * dy;
                    if (d2 >= (r - 1) * (r - 1) && d2 <= (r + 1) * (r + 1))
                        ring.emplace_back(e.x + dx, e.y + dy);
                }
            const auto cells_nb = static_cast<int32_t>(ring.size()) + 1;
            const world_ptr w = world_make(width, height, cells_nb, workers_nb);
            // The eater's id in the middle, so that victims stand on both sides of it.
            const int32_t eater = cells_nb / 2;
            world_put(w, eater, cell_at(e.x, e.y, e.mass, 0xff, e.mass));
            for (int32_t i = 0, id = 0; i < static_cast<int32_t>(ring.size()); i++, id++) {
                id += id == eater;
                world_put(w, id, cell_at(ring[i].first, ring[i].second, 5, 0xff00));
            }
            for (int32_t i = 0; i < workers_nb; i++)
                worker_index_cells(&w->workers[i]);
            phase2_alone(w);
            const std::vector<event> product = queue_drain(w->queue);
            const std::vector<event> reference = reference_events(w);
            EXPECT_GT(reference.size(), ring.size() / 3) << "the ring should straddle the edge";
            const std::string diff = events_diff(product, reference);
            if (!diff.empty()) {
                ADD_FAILURE() << "mass " << e.mass << " at (" << e.x << ", " << e.y << "), "
                              << workers_nb << " workers: " << diff;
                ASSERT_LT(++failures_nb, 5) << "further cases not run";
            }
        }
}

// Drawn by crews of one and of several members (their steps run in turn here), every pixel.
TEST(differential, board_draw) {
    int failures_nb = 0;
    for (const crowd& c : crowds)
        for (food_kind food : {food_kind::empty, food_kind::full, food_kind::sparse})
            for (int32_t members_nb : {1, 3, 8}) {
                const world_ptr w = world_make(c.width, c.height, c.cells_nb);
                crowd_put(w, c, 777);
                foods_make(w, food, 5);
                food_refresh(w->board, 0, 1);
                const picture product(graphics_offscreen_init(c.width, c.height));
                const picture reference(graphics_offscreen_init(c.width, c.height));
                graphics_fill(product.get(), 0x5a5a5a);  // what the last frame left must go
                draw_crew* crew = draw_crew_alloc(w->board, members_nb);
                ASSERT_NE(crew, nullptr);
                board_draw_crew(crew, product.get(), w->board);
                draw_crew_free(crew);
                reference_board_draw(reference.get(), w->board);
                const std::string diff = pixels_diff(product.get(), reference.get());
                if (!diff.empty()) {
                    ADD_FAILURE() << c.name << ", " << food_name(food) << ", " << members_nb
                                  << " members: " << diff;
                    ASSERT_LT(++failures_nb, 5) << "further cases not run";
                }
            }
}

// A picture too large to stay in the caches is drawn band by band in each member's buffer and
// streamed out: an odd width, so that bands start off the streamed stores' alignment.
TEST(differential, board_draw_streamed) {
    const crowd c{"a picture larger than the caches", 2901, 1450, 3000, -200, 3100, -200, 1650,
                  {5, 6, 7, 30, 300, 2000},           4,    0.1};
    const world_ptr w = world_make(c.width, c.height, c.cells_nb);
    crowd_put(w, c, 4242);
    foods_make(w, food_kind::sparse, 9);
    food_refresh(w->board, 0, 1);
    const picture reference(graphics_offscreen_init(c.width, c.height));
    reference_board_draw(reference.get(), w->board);
    for (int32_t members_nb : {1, 5}) {
        const picture product(graphics_offscreen_init(c.width, c.height));
        graphics_fill(product.get(), 0x5a5a5a);
        draw_crew* crew = draw_crew_alloc(w->board, members_nb);
        ASSERT_NE(crew, nullptr);
        EXPECT_TRUE(crew->streamed);
        board_draw_crew(crew, product.get(), w->board);
        draw_crew_free(crew);
        const std::string diff = pixels_diff(product.get(), reference.get());
        EXPECT_TRUE(diff.empty()) << members_nb << " members: " << diff;
    }
}

// Whole runs on worker threads, as the programs run them: the last frame's picture, drawn by
// the crew, against the plain drawing of the world it ended with.
TEST(differential, threaded_runs) {
    struct run_case {
        int32_t width, height;
        uint32_t seed;
        int32_t workers_nb, cells_nb;
    };
    const run_case runs[] = {
        {200, 150, 6, 2, 300}, {200, 150, 6, 3, 300}, {640, 360, 9, 8, 1500}, {16, 9, 4, 5, 60}};
    for (const run_case& rc : runs)
        for (int64_t frames_nb : {1, 6, 25}) {
            uint32_t seed = rc.seed;
            const world_ptr w(world_init(rc.workers_nb, rc.width, rc.height, seed, 30, rc.cells_nb,
                                         0.2, 0.1, 0.5, 0.8));
            const picture product(graphics_offscreen_init(rc.width, rc.height));
            const picture reference(graphics_offscreen_init(rc.width, rc.height));
            run r;
            run_start(&r, w.get(), product.get(), frames_nb);
            run_frames(&r, nullptr);
            run_join(&r);
            reference_board_draw(reference.get(), w->board);
            const std::string diff = pixels_diff(product.get(), reference.get());
            EXPECT_TRUE(diff.empty()) << rc.width << " x " << rc.height << ", " << rc.workers_nb
                                      << " workers, " << frames_nb << " frames: " << diff;
        }
}

namespace {

// A one-worker world from the command line's arguments (freq 30), run for frames_nb frames.
struct one_worker_case {
    const char* name;
    int32_t width, height;
    uint32_t seed;
    double initial_food, prob_change_dir, prob_resurrection, prob_new_food;
    int32_t cells_nb;
    int frames_nb;
};

world_ptr one_worker_world(const one_worker_case& c) {
    uint32_t seed = c.seed;
    return world_ptr(world_init(1, c.width, c.height, seed, 30, c.cells_nb, c.initial_food,
                                c.prob_change_dir, c.prob_resurrection, c.prob_new_food));
}

}  // namespace

// Whole runs from the command line's arguments, compared after every frame.
TEST(differential, whole_runs) {
    const one_worker_case runs[] = {
        {"README example", 800, 450, 0, 0.001, 0.01, 0.05, 0.1, 10, 300},
        {"smallest board", 16, 9, 3, 0.5, 0.5, 0.5, 0.5, 6, 400},
        {"smallest board, crowded", 16, 9, 4, 0.2, 1.0, 3.0, 1.0, 60, 200},
        {"full grid", 64, 48, 5, 1.0, 0.2, 0.5, 1.0, 20, 150},
        {"high resurrection", 200, 150, 6, 0.3, 0.1, 2.0, 0.9, 300, 150},
        {"tall board", 16, 20000, 8, 0.05, 0.05, 1.0, 1.0, 300, 120},
        {"benchmark board", 1920, 1080, 7, 0.01, 0.01, 0.05, 0.5, 2000, 4},
        // Every cell back each frame: capped giants eat hundreds of cells a frame.
        {"giants", 640, 360, 11, 0.01, 0.01, 1.0, 0.5, 2000, 30},
    };
    for (const one_worker_case& rc : runs) {
        const world_ptr product = one_worker_world(rc);
        const world_ptr reference = one_worker_world(rc);
        const picture product_picture(graphics_offscreen_init(rc.width, rc.height));
        const picture reference_picture(graphics_offscreen_init(rc.width, rc.height));
        display_side d;
        display_side_alone(&d, product.get(), product_picture.get());
        for (int frame = 0; frame < rc.frames_nb; frame++) {
            frame_alone(&d);
            reference_frame(reference_picture.get(), reference->workers);
            std::string diff = world_diff(product.get(), reference.get());
            if (diff.empty())
                diff = pixels_diff(product_picture.get(), reference_picture.get());
            if (!diff.empty()) {
                ADD_FAILURE() << rc.name << ", frame " << frame << ": " << diff;
                break;
            }
        }
    }
}

// A world run in stretches, one run after another, as the explorer runs it (its display thread
// out of the team): each stretch goes on from where the last left the world, so that after each
// the world and the picture are the plain loops' after as many frames.
TEST(differential, runs_one_after_another) {
    const one_worker_case runs[] = {
        {"README example", 800, 450, 0, 0.001, 0.01, 0.05, 0.1, 10, 0},
        {"high resurrection", 200, 150, 6, 0.3, 0.1, 2.0, 0.9, 300, 0},
        {"giants", 640, 360, 11, 0.01, 0.01, 1.0, 0.5, 2000, 0},
    };
    const int64_t stretches[] = {1, 1, 3, 1, 20, 1};
    for (const one_worker_case& rc : runs) {
        const world_ptr product = one_worker_world(rc);
        const world_ptr reference = one_worker_world(rc);
        product->display_free = true;
        const picture product_picture(graphics_offscreen_init(rc.width, rc.height));
        const picture reference_picture(graphics_offscreen_init(rc.width, rc.height));
        int64_t frames_nb = 0;
        for (int64_t stretch : stretches) {
            run r;
            run_start(&r, product.get(), product_picture.get(), stretch);
            run_frames(&r, nullptr);
            run_join(&r);
            for (int64_t i = 0; i < stretch; i++)
                reference_frame(reference_picture.get(), reference->workers);
            frames_nb += stretch;
            std::string diff = world_diff(product.get(), reference.get());
            if (diff.empty())
                diff = pixels_diff(product_picture.get(), reference_picture.get());
            if (!diff.empty()) {
                ADD_FAILURE() << rc.name << ", after " << frames_nb << " frames: " << diff;
                break;
            }
        }
        EXPECT_EQ(product->frames_done, frames_nb) << rc.name;
    }
}

namespace {

// Phase 2 of every worker as a frame shares it, on as many threads as the world keeps records
// for: the first with no share of its own, as a display thread out of the team, the others a
// team thread each, its own shares first. The events are left in the chunks.
void phase2_shared(const world_ptr& w) {
    world* x = w.get();
    std::vector<std::thread> threads;
    for (int32_t f = 0; f < x->threads_nb; f++)
        threads.emplace_back([x, f] {
            std::vector<int32_t> own;
            for (int32_t share = f - 1; f > 0 && share < x->workers_nb; share += x->threads_nb - 1)
                own.push_back(share);
            phase2_chunks_take(x, own.data(), static_cast<int32_t>(own.size()), x->threads[f].pool,
                               x->threads[f].victims);
        });
    for (std::thread& t : threads)
        t.join();
}

struct feast_case {
    const crowd* c;
    int32_t workers_nb;
    uint32_t seed;
};

std::vector<feast_case> feast_cases() {
    std::vector<feast_case> cases;
    for (const crowd* list : {std::begin(crowds), std::begin(feasts)}) {
        const crowd* end = list == std::begin(crowds) ? std::end(crowds) : std::end(feasts);
        for (const crowd* c = list; c != end; c++)
            for (int32_t workers_nb : {1, 3, 8})
                for (uint32_t seed : {11u, 12u})
                    cases.push_back({c, workers_nb, seed});
    }
    return cases;
}

std::string feast_name(const feast_case& f) {
    return std::string(f.c->name) + ", " + std::to_string(f.workers_nb) + " workers, seed " +
           std::to_string(f.seed);
}

}  // namespace

// The chunks that every thread takes give the queue what each worker alone gives, worker after
// worker.
TEST(differential, phase2_shared_by_threads) {
    int failures_nb = 0;
    for (const feast_case& f : feast_cases()) {
        const crowd& c = *f.c;
        const world_ptr shared = world_make(c.width, c.height, c.cells_nb, f.workers_nb);
        const world_ptr alone = world_make(c.width, c.height, c.cells_nb, f.workers_nb);
        for (const world_ptr* w : {&shared, &alone}) {
            crowd_put(*w, c, f.seed);
            for (int32_t i = 0; i < f.workers_nb; i++)
                worker_index_cells(&(*w)->workers[i]);
        }
        phase2_shared(shared);
        phase2_link(shared);
        const std::vector<event> product = queue_drain(shared->queue);
        const std::vector<event> reference = reference_events(alone);
        const std::string diff = events_diff(product, reference);
        if (!diff.empty()) {
            ADD_FAILURE() << feast_name(f) << ": " << diff;
            ASSERT_LT(++failures_nb, 5) << "further cases not run";
        }
    }
}

namespace {

// The crew's apply, members_nb threads at once, then each member's range of cells written.
void apply_threaded(const world_ptr& w, int32_t members_nb) {
    apply_crew* a = apply_crew_alloc(w->board->cells_nb, members_nb);
    ASSERT_NE(a, nullptr);
    board* b = w->board;
    const eater_table* t = w->eaters;
    eat_events_hold(t, w->queue);
    std::vector<std::thread> threads;
    for (int32_t m = 0; m < members_nb; m++)
        threads.emplace_back([&, m] { apply_chunks(a, m, t, b->cells); });
    for (std::thread& thread : threads)
        thread.join();
    for (int32_t m = 0; m < members_nb; m++)
        apply_cells(a, t, b->cells, int64_t{b->cells_nb} * m / members_nb,
                    int64_t{b->cells_nb} * (m + 1) / members_nb);
    EXPECT_EQ(apply_events_nb(a), static_cast<int64_t>(queue_drain(w->queue).size()));
    apply_crew_free(a);
}

// The chunks one by one in an order of the generator's, each by any of members_nb members,
// on the calling thread: later meals first, so that they settle the earlier ones they need.
void apply_shuffled(const world_ptr& w, int32_t members_nb, uint32_t seed) {
    apply_crew* a = apply_crew_alloc(w->board->cells_nb, members_nb);
    ASSERT_NE(a, nullptr);
    board* b = w->board;
    const eater_table* t = w->eaters;
    eat_events_hold(t, w->queue);
    std::vector<int32_t> order(static_cast<size_t>(t->chunks_nb));
    for (int32_t j = 0; j < t->chunks_nb; j++)
        order[j] = t->chunks_nb - 1 - j;
    for (size_t i = 0; i + 1 < order.size(); i++)
        std::swap(order[i], order[i + static_cast<size_t>(rand_r(&seed)) % (order.size() - i)]);
    for (int32_t j : order)
        apply_chunk(a, static_cast<int32_t>(rand_r(&seed) % members_nb), t, b->cells, j);
    apply_cells(a, t, b->cells, 0, b->cells_nb);
    queue_rest(w->queue);
    apply_crew_free(a);
}

}  // namespace

// The crew's apply against the display thread's, one event at a time in queue order: every cell
// the same, field by field, whatever the order the chunks are taken in and by whom.
TEST(differential, apply_shared_by_members) {
    struct apply_way {
        const char* name;
        std::function<void(const world_ptr&, uint32_t)> run;
    };
    const apply_way ways[] = {
        {"1 member", [](const world_ptr& w, uint32_t) { apply_threaded(w, 1); }},
        {"4 member threads", [](const world_ptr& w, uint32_t) { apply_threaded(w, 4); }},
        {"chunks shuffled over 3 members",
         [](const world_ptr& w, uint32_t seed) { apply_shuffled(w, 3, seed); }},
    };
    int failures_nb = 0;
    std::vector<feast_case> cases = feast_cases();
    for (int32_t workers_nb : {1, 3})
        cases.push_back({nullptr, workers_nb, 21});
    for (const feast_case& f : cases)
        for (const apply_way& way : ways) {
            const crowd chain{"chain of 400 eaters", 1300, 40, 400, 0, 0, 0, 0, {5}, 2, 0.0, 0};
            const crowd& c = f.c != nullptr ? *f.c : chain;
            const world_ptr product = world_make(c.width, c.height, c.cells_nb, f.workers_nb);
            const world_ptr reference = world_make(c.width, c.height, c.cells_nb, f.workers_nb);
            for (const world_ptr* w : {&product, &reference}) {
                if (f.c != nullptr)
                    crowd_put(*w, c, f.seed);
                else
                    chain_put(*w, c.cells_nb, f.seed);
                for (int32_t i = 0; i < f.workers_nb; i++)
                    worker_index_cells(&(*w)->workers[i]);
            }
            phase2_shared(product);
            way.run(product, f.seed);
            queue* plain = new queue;
            queue_init(plain);
            for (int32_t i = 0; i < f.workers_nb; i++)
                reference_worker_phase2(&reference->workers[i], plain);
            reference_events_apply(plain, reference->board);
            queue_free(plain);
            const std::string diff = world_diff(product.get(), reference.get());
            if (!diff.empty()) {
                ADD_FAILURE() << (f.c != nullptr ? feast_name(f) : c.name) << ", " << way.name
                              << ": " << diff;
                ASSERT_LT(++failures_nb, 5) << "further cases not run";
            }
        }
}

namespace {

// The calling thread's cores limited to the first n of those it may run on for the life of the
// record, so that the world built meanwhile, and the threads started, see only those.
struct cores_limit {
    cpu_set_t had;
    bool ok = false;
    explicit cores_limit(int32_t n) {
        if (sched_getaffinity(0, sizeof had, &had) != 0 || CPU_COUNT(&had) < n)
            return;
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int32_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; cpu++)
            if (CPU_ISSET(cpu, &had)) {
                CPU_SET(cpu, &some);
                taken++;
            }
        ok = sched_setaffinity(0, sizeof some, &some) == 0;
    }
    ~cores_limit() {
        if (ok)
            sched_setaffinity(0, sizeof had, &had);
    }
};

// A threaded one-worker run held to the plain loops frame by frame, through the hooks of its
// display side: the reference steps its own world while the product's stands still before D5,
// and the worlds are compared then, the pictures once the product's is complete after D5. The
// first difference is kept, with its frame.
struct lockstep {
    const world_ptr* product;
    const world_ptr* reference;
    graphics* product_picture;
    graphics* reference_picture;
    bool paced_every_third;  // as a window that sleeps would be, every third frame
    std::chrono::steady_clock::time_point until;  // the last frame is the first past it, if set
    std::string diff;
    thread_plan first;  // the plan of the first frame
};

void lockstep_begun(void* context, display_side*, int64_t frame) {
    auto* l = static_cast<lockstep*>(context);
    if (frame == 0)
        l->first = l->product->get()->plan;
    // Where the window's display thread sets it: after D5, before the next frame.
    if (l->paced_every_third)
        l->product->get()->paced.store(frame % 3 == 1 ? 1 : 0);
}

bool lockstep_still(void* context, display_side*, int64_t frame) {
    auto* l = static_cast<lockstep*>(context);
    // Until D5 the world stands still, though the crew may still be drawing.
    reference_frame(l->reference_picture, (*l->reference)->workers);
    if (l->diff.empty()) {
        l->diff = world_diff(l->product->get(), l->reference->get());
        if (!l->diff.empty())
            l->diff = "frame " + std::to_string(frame) + ": " + l->diff;
    }
    return l->until != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() > l->until;
}

void lockstep_shown(void* context, display_side*, int64_t frame) {
    auto* l = static_cast<lockstep*>(context);
    // The picture is complete, and nobody draws before the next frame's D1.
    if (l->diff.empty()) {
        l->diff = pixels_diff(l->product_picture, l->reference_picture);
        if (!l->diff.empty())
            l->diff = "frame " + std::to_string(frame) + ": " + l->diff;
    }
}

const frame_hooks lockstep_hooks{nullptr, lockstep_begun, lockstep_still, lockstep_shown};

// The run of product, in lockstep with reference, for frames_nb frames or until until, with the
// plans given if any: the first difference, and the plan of the first frame.
std::string lockstep_run(lockstep l, int64_t frames_nb, thread_plan* first = nullptr,
                         const std::vector<int32_t>& plans = {}) {
    frame_hooks hooks = lockstep_hooks;
    hooks.context = &l;
    plans_given given{plans, &hooks};
    plans_given_start(&given, l.product->get());
    const frame_hooks planned = plans_given_hooks(&given);
    run r;
    run_start(&r, l.product->get(), l.product_picture, frames_nb);
    run_frames(&r, &planned);
    run_join(&r);
    if (first != nullptr)
        *first = l.first;
    return l.diff;
}

}  // namespace

namespace {

// Where a one-worker run's threads run: the cores it may use, the threads of every frame, and
// whether the display thread runs no share and, as it follows, runs the share itself.
struct one_worker_layout {
    const char* name;
    int32_t cores;
    int32_t threads;
    bool display_free;
    bool display_in_team;
};

const one_worker_layout one_worker_layouts[] = {
    {"one_core_one_thread", 1, 1, false, true},
    {"one_core_display_free", 1, 2, true, false},
    {"three_cores_two_threads", 3, 2, false, false},
    {"three_cores_one_thread", 3, 1, false, true},
};

class threaded_one_worker : public testing::TestWithParam<one_worker_layout> {};

}  // namespace

// One worker on threads, as the programs run it: the display thread running worker 0's share,
// or joining phase 2 while the worker's thread runs it, or kept free of shares as the window
// program keeps it; hurried, and every third frame paced as a window that sleeps would be, on one
// core that the threads share and on three. Every state and picture the same as the plain loops',
// frame after frame.
TEST_P(threaded_one_worker, runs_as_the_plain_loops) {
    const one_worker_layout& l = GetParam();
    const one_worker_case runs[] = {
        {"crowded", 320, 200, 6, 0.3, 0.1, 2.0, 0.9, 600, 40},
        {"README example", 800, 450, 0, 0.001, 0.01, 0.05, 0.1, 10, 40},
        {"smallest board", 16, 9, 4, 0.2, 1.0, 3.0, 1.0, 60, 60},
    };
    const cores_limit limit(l.cores);
    if (!limit.ok)
        GTEST_SKIP() << l.cores << " cores cannot be had";
    for (const one_worker_case& rc : runs) {
        const world_ptr product = one_worker_world(rc);
        const world_ptr reference = one_worker_world(rc);
        world* x = product.get();
        x->display_free = l.display_free;
        run_threads_fix(x, std::min(l.threads, x->threads_nb));
        const picture product_picture(graphics_offscreen_init(rc.width, rc.height));
        const picture reference_picture(graphics_offscreen_init(rc.width, rc.height));
        thread_plan first{};
        const std::string diff = lockstep_run({&product,
                                               &reference,
                                               product_picture.get(),
                                               reference_picture.get(),
                                               true,
                                               {},
                                               "",
                                               {}},
                                              rc.frames_nb, &first);
        EXPECT_TRUE(diff.empty()) << rc.name << ": " << diff;
        EXPECT_EQ(first.display_in_team, l.display_in_team) << rc.name;
    }
}

INSTANTIATE_TEST_SUITE_P(layouts, threaded_one_worker, testing::ValuesIn(one_worker_layouts),
                         [](const testing::TestParamInfo<one_worker_layout>& info) {
                             return std::string(info.param.name);
                         });

// Plans that change from frame to frame, as a loaded machine has them: however many threads run
// a frame and whichever of them runs a share, every state and picture stays the plain loops',
// frame after frame. One worker on a grid with food; several on a grid that never holds food
// (none at first, and no chance of new food), where nothing depends on when the workers meet.
TEST(differential, plans_that_change_every_frame) {
    struct plan_case {
        const char* name;
        int32_t workers_nb, width, height, cells_nb;
        double food;  // the chance of food at first, and of new food
        bool display_free;
        std::vector<int32_t> threads;  // of the plans, frame after frame, as far as kept
    };
    const plan_case cases[] = {
        {"one worker", 1, 320, 200, 600, 0.3, false, {2, 1, 1, 2}},
        {"five workers, no food", 5, 320, 200, 600, 0.0, false, {6, 1, 3, 2, 6, 4, 5}},
        {"five workers, no food, display free", 5, 320, 200, 600, 0.0, true, {2, 6, 3, 3, 5}},
        {"twelve workers, no food", 12, 640, 360, 1500, 0.0, false, {13, 2, 7, 13, 1, 12}},
    };
    for (const plan_case& c : cases) {
        uint32_t seeds[2] = {9, 9};
        const world_ptr product(world_init(c.workers_nb, c.width, c.height, seeds[0], 30,
                                           c.cells_nb, c.food, 0.1, 2.0, c.food));
        const world_ptr reference(world_init(c.workers_nb, c.width, c.height, seeds[1], 30,
                                             c.cells_nb, c.food, 0.1, 2.0, c.food));
        world* x = product.get();
        x->display_free = c.display_free;
        const picture product_picture(graphics_offscreen_init(c.width, c.height));
        const picture reference_picture(graphics_offscreen_init(c.width, c.height));
        const std::string diff = lockstep_run({&product,
                                               &reference,
                                               product_picture.get(),
                                               reference_picture.get(),
                                               true,
                                               {},
                                               "",
                                               {}},
                                              30, nullptr, c.threads);
        EXPECT_TRUE(diff.empty()) << c.name << ": " << diff;
    }
}

// On cores that busy threads share, the run's threads lose them now and then: the run finds the
// machine crowded, its team keeps to about the cores that are left, and its frames stay right.
// One worker on one core beside one busy thread; four workers, on a grid that never holds food,
// on four cores beside three.
TEST(differential, shared_cores_are_found_crowded) {
    struct shared_case {
        int32_t cores_nb, busy_nb, workers_nb;
        double food;
        double threads_most;  // a frame's, on average
    };
    const shared_case cases[] = {{1, 1, 1, 0.3, 1.5}, {4, 3, 4, 0.0, 2.5}};
    for (const shared_case& c : cases) {
        const std::string name =
            std::to_string(c.cores_nb) + " cores, " + std::to_string(c.busy_nb) + " busy";
        const cores_limit limit(c.cores_nb);
        // The cases go up in cores, so none after this one can be had either.
        if (!limit.ok)
            GTEST_SKIP() << c.cores_nb << " cores cannot be had, for " << name;
        std::atomic<bool> done{false};
        std::vector<std::thread> busy;
        for (int32_t i = 0; i < c.busy_nb; i++)
            busy.emplace_back([&] {
                while (!done.load(std::memory_order_relaxed)) {
                }
            });
        uint32_t seeds[2] = {5, 5};
        const world_ptr product(
            world_init(c.workers_nb, 320, 200, seeds[0], 30, 600, c.food, 0.1, 2.0, c.food));
        const world_ptr reference(
            world_init(c.workers_nb, 320, 200, seeds[1], 30, 600, c.food, 0.1, 2.0, c.food));
        const picture product_picture(graphics_offscreen_init(320, 200));
        const picture reference_picture(graphics_offscreen_init(320, 200));
        // Long enough for the scheduler to hand the cores over many times.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        const std::string diff = lockstep_run({&product,
                                               &reference,
                                               product_picture.get(),
                                               reference_picture.get(),
                                               false,
                                               until,
                                               "",
                                               {}},
                                              INT64_MAX);
        done.store(true);
        for (std::thread& t : busy)
            t.join();
        EXPECT_TRUE(diff.empty()) << name << ": " << diff;
        const world* x = product.get();
        EXPECT_GT(x->crowded_until_ns.load(), 0) << name;
        int64_t taken_nb = 0;
        for (int32_t f = 0; f < x->threads_nb; f++)
            taken_nb += x->threads[f].clock.frames_nb;
        const double threads_mean =
            static_cast<double>(taken_nb) / static_cast<double>(x->threads[0].clock.frames_nb);
        EXPECT_LE(threads_mean, c.threads_most) << name;
    }
}

namespace {

// A world from the command line's arguments (freq 30) at each of several worker counts, with
// food and plenty of it: where the shares meet in the grid in most frames.
struct shared_grid_case {
    const char* name;
    int32_t width, height;
    uint32_t seed;
    double initial_food, prob_change_dir, prob_resurrection, prob_new_food;
    int32_t cells_nb;
    int64_t frames_nb;
    std::vector<int32_t> workers;
};

const shared_grid_case shared_grids[] = {
    {"food-heavy", 1001, 503, 5, 0.05, 0.02, 0.3, 0.6, 800, 40, {2, 5, 8, 14}},
    {"crowded, food everywhere", 320, 200, 6, 0.3, 0.1, 2.0, 0.9, 600, 30, {2, 5, 8, 14}},
    // Searches that go round a grid with hardly an empty slot, and logs that fill.
    {"smallest board, nearly full", 16, 9, 4, 0.9, 1.0, 3.0, 1.0, 60, 40, {2, 5}},
    {"dense food, big discs", 400, 300, 3, 0.6, 0.05, 0.5, 1.0, 150, 12, {2, 8}},
    // The heavy first frames of the 4K benchmark's world, with fewer cells for the plain loops.
    {"4K, first frames", 3840, 2160, 11, 0.01, 0.01, 1.0, 0.5, 5000, 3, {8, 14}},
};

// Each world at each of its worker counts on threads, in lockstep with the plain loops, which run
// the shares one after another in index order; with forced threads, the plans' threads frame
// after frame. The failures name the world, the workers and the first difference.
void shared_grids_hold(const char* condition, const std::vector<int32_t>& forced) {
    for (const shared_grid_case& c : shared_grids)
        for (int32_t workers_nb : c.workers) {
            world_ptr made[2];
            for (world_ptr& side : made)
                side = world_init(workers_nb, c.width, c.height, c.seed, 30, c.cells_nb,
                                  c.initial_food, c.prob_change_dir, c.prob_resurrection,
                                  c.prob_new_food);
            const world_ptr& product = made[0];
            const world_ptr& reference = made[1];
            const picture product_picture(graphics_offscreen_init(c.width, c.height));
            const picture reference_picture(graphics_offscreen_init(c.width, c.height));
            const std::string diff = lockstep_run({&product,
                                                   &reference,
                                                   product_picture.get(),
                                                   reference_picture.get(),
                                                   false,
                                                   {},
                                                   "",
                                                   {}},
                                                  c.frames_nb, nullptr, forced);
            EXPECT_TRUE(diff.empty())
                << c.name << ", " << workers_nb << " workers, " << condition << ": " << diff;
        }
}

// Threads that keep cores busy for as long as the record lives.
struct busy_loops {
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    explicit busy_loops(int32_t n) {
        for (int32_t i = 0; i < n; i++)
            threads.emplace_back([this] {
                while (!done.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~busy_loops() {
        done.store(true);
        for (std::thread& t : threads)
            t.join();
    }
};

}  // namespace

// Several workers on threads, with food, frame after frame the same states and pictures as the
// plain loops' shares one after another: however the threads meet in the grid, whichever thread
// runs a share, and however many threads run the frame.
TEST(differential, several_workers_quiet) {
    shared_grids_hold("quiet", {});
}

TEST(differential, several_workers_beside_busy_loops) {
    const busy_loops busy(8);
    shared_grids_hold("beside 8 busy loops", {});
}

TEST(differential, several_workers_on_one_core) {
    const cores_limit limit(1);
    if (!limit.ok)
        GTEST_SKIP() << "the process cannot be kept to one core";
    shared_grids_hold("on one core", {});
}

TEST(differential, several_workers_on_two_cores) {
    const cores_limit limit(2);
    if (!limit.ok)
        GTEST_SKIP() << "two cores cannot be had";
    shared_grids_hold("on two cores", {});
}

// Teams of one, which run the shares on the grid itself, between teams of several, which settle
// them: both give the same frames.
TEST(differential, several_workers_plans_that_change_every_frame) {
    shared_grids_hold("plans that change every frame", {15, 2, 1, 9, 3, 1, 6, 2, 15, 4});
}

// The check of repeatability that CI runs: 300 frames of 8 workers with food, under a plan of a
// thread a worker, under plans that change every frame and on the calling thread alone, end in
// the same world, cells, food and generators.
TEST(determinism, eight_workers_under_different_plans) {
    const std::vector<int32_t> plans[] = {{9}, {3, 9, 2, 5, 1, 7}};
    auto made = [] {
        uint32_t seed = 5;
        return world_ptr(world_init(8, 1001, 503, seed, 30, 800, 0.05, 0.02, 0.3, 0.6));
    };
    const world_ptr alone = made();
    const picture alone_picture(graphics_offscreen_init(1001, 503));
    display_side d;
    display_side_alone(&d, alone.get(), alone_picture.get());
    for (int frame = 0; frame < 300; frame++)
        frame_alone(&d);
    for (const std::vector<int32_t>& threads : plans) {
        const world_ptr w = made();
        plans_given given{threads};
        plans_given_start(&given, w.get());
        const frame_hooks hooks = plans_given_hooks(&given);
        const picture p(graphics_offscreen_init(1001, 503));
        run r;
        run_start(&r, w.get(), p.get(), 300);
        run_frames(&r, &hooks);
        run_join(&r);
        EXPECT_EQ(w->frames_done, 300);
        EXPECT_EQ(world_diff(w.get(), alone.get()), "") << threads.size() << " plans";
        EXPECT_EQ(pixels_diff(p.get(), alone_picture.get()), "") << threads.size() << " plans";
    }
}

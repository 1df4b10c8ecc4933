// The product's frame against the plain loops of reference.h: with one worker every cell, food
// slot, generator state and pixel must come out the same, whatever the world and however many
// frames; with several workers each worker's own events must be the same list.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cell.h"
#include "display.h"
#include "fixtures.h"
#include "frame.h"
#include "graphics.h"
#include "queue.h"
#include "reference.h"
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
std::string world_diff(const worker* product, const worker* reference) {
    std::ostringstream out;
    for (int32_t i = 0; i < product[0].workers_nb; i++)
        if (*product[i].seed != *reference[i].seed) {
            out << "worker " << i << " generator state: product " << *product[i].seed
                << ", reference " << *reference[i].seed;
            return out.str();
        }
    const board* p = product[0].board;
    const board* r = reference[0].board;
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
void foods_make(const world& w, food_kind kind, uint32_t seed) {
    const double p[] = {0.0, 2.0, 0.03, 0.4};
    const board* b = w[0].board;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++)
            food_store(w[0].board, x, y, rand_chance(p[static_cast<int>(kind)], &seed) ? 1 : 0);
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
};

void crowd_put(const world& w, const crowd& c, uint32_t seed) {
    for (int32_t id = 0; id < c.cells_nb; id++) {
        const int32_t x = rand_between(c.x_lo, c.x_hi, &seed);
        const int32_t y = rand_between(c.y_lo, c.y_hi, &seed);
        // rand_between(0, n) gives n only for its largest draw: folded onto 0.
        const auto masses_nb = static_cast<int32_t>(c.masses.size());
        const int32_t mass = c.masses[rand_between(0, masses_nb, &seed) % masses_nb];
        const int32_t colour = rand_between(0, c.colours_nb, &seed) % c.colours_nb;
        cell* put = world_put(w, id,
                              cell_at(x, y, mass, 0x010203 * static_cast<uint32_t>(colour + 1),
                                      int_max(c.height, mass)));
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
        const world product = world_make(bc.width, bc.height, 1);
        const world reference = world_make(bc.width, bc.height, 1);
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
                    const world* worlds[2] = {&product, &reference};
                    for (int side = 0; side < 2; side++) {
                        const world& sw = *worlds[side];
                        foods_make(sw, food, 99);
                        cells[side] =
                            world_put(sw, 0, cell_at(x, y, mass, 0xabcdef, int_max(h, mass + 1)));
                        *sw[0].seed = seed;
                        sw[0].prob_new_food = 0.7;
                    }
                    cell_eat_food(cells[0], &product[0]);
                    reference_cell_eat_food(cells[1], &reference[0]);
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

// Each worker's own events, one worker at a time on a drained queue, after every worker has
// filed its cells as phase 1 would have.
TEST(differential, worker_phase2) {
    int failures_nb = 0;
    for (const crowd& c : crowds)
        for (int32_t workers_nb : {1, 3, 8}) {
            const world w = world_make(c.width, c.height, c.cells_nb, workers_nb);
            crowd_put(w, c, 12345);
            for (int32_t i = 0; i < workers_nb; i++)
                worker_index_cells(&w[i]);
            for (int32_t i = 0; i < workers_nb; i++) {
                worker_phase2(&w[i]);
                const std::vector<event> product = queue_drain(w[0].queue);
                reference_worker_phase2(&w[i]);
                const std::vector<event> reference = queue_drain(w[0].queue);
                const std::string diff = events_diff(product, reference);
                if (!diff.empty()) {
                    ADD_FAILURE() << c.name << ", worker " << i << " of " << workers_nb << ": "
                                  << diff;
                    ASSERT_LT(++failures_nb, 5) << "further cases not run";
                }
            }
        }
}

// A large disc's search reads each row of buckets only as far as the disc reaches in it: cells
// on every lattice point of a ring around the disc's edge, just inside and just outside, with
// the eater on and beside bucket corners and beyond the board's edges.
TEST(differential, worker_phase2_disc_edges) {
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
            const world w = world_make(width, height, cells_nb, workers_nb);
            // The eater's id in the middle, so that victims stand on both sides of it.
            const int32_t eater = cells_nb / 2;
            world_put(w, eater, cell_at(e.x, e.y, e.mass, 0xff, e.mass));
            for (int32_t i = 0, id = 0; i < static_cast<int32_t>(ring.size()); i++, id++) {
                id += id == eater;
                world_put(w, id, cell_at(ring[i].first, ring[i].second, 5, 0xff00));
            }
            for (int32_t i = 0; i < workers_nb; i++)
                worker_index_cells(&w[i]);
            worker_phase2(&w[eater % workers_nb]);
            const std::vector<event> product = queue_drain(w[0].queue);
            reference_worker_phase2(&w[eater % workers_nb]);
            const std::vector<event> reference = queue_drain(w[0].queue);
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
                const world w = world_make(c.width, c.height, c.cells_nb);
                crowd_put(w, c, 777);
                foods_make(w, food, 5);
                food_refresh(w[0].board, 0, 1);
                const picture product(graphics_offscreen_init(c.width, c.height));
                const picture reference(graphics_offscreen_init(c.width, c.height));
                graphics_fill(product.get(), 0x5a5a5a);  // what the last frame left must go
                draw_crew* crew = draw_crew_alloc(w[0].board, members_nb);
                ASSERT_NE(crew, nullptr);
                board_draw_crew(crew, product.get(), w[0].board);
                draw_crew_free(crew);
                reference_board_draw(reference.get(), w[0].board);
                const std::string diff = pixels_diff(product.get(), reference.get());
                if (!diff.empty()) {
                    ADD_FAILURE() << c.name << ", " << food_name(food) << ", " << members_nb
                                  << " members: " << diff;
                    ASSERT_LT(++failures_nb, 5) << "further cases not run";
                }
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
            const world w(workers_init(rc.workers_nb, rc.width, rc.height, &seed, 30, rc.cells_nb,
                                       0.2, 0.1, 0.5, 0.8));
            const picture product(graphics_offscreen_init(rc.width, rc.height));
            const picture reference(graphics_offscreen_init(rc.width, rc.height));
            std::vector<pthread_t> threads(static_cast<size_t>(rc.workers_nb));
            for (int32_t i = 0; i < rc.workers_nb; i++)
                ASSERT_EQ(pthread_create(&threads[i], nullptr, worker_main, &w[i]), 0);
            display_side d;
            display_side_start(&d, &w[0], product.get());
            for (int64_t frame = 0; frame < frames_nb; frame++) {
                frame_begin(&d);
                frame_apply(&d);
                frame_draw(&d);
                if (frame == frames_nb - 1)
                    w[0].sync->stop = 1;
                frame_end(&d);
            }
            for (pthread_t t : threads)
                pthread_join(t, nullptr);
            reference_board_draw(reference.get(), w[0].board);
            const std::string diff = pixels_diff(product.get(), reference.get());
            EXPECT_TRUE(diff.empty()) << rc.width << " x " << rc.height << ", " << rc.workers_nb
                                      << " workers, " << frames_nb << " frames: " << diff;
        }
}

// Whole runs from the command line's arguments, compared after every frame.
TEST(differential, whole_runs) {
    struct run_case {
        const char* name;
        int32_t width, height;
        uint32_t seed;
        double initial_food, prob_change_dir, prob_resurrection, prob_new_food;
        int32_t cells_nb;
        int frames_nb;
    };
    const run_case runs[] = {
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
    for (const run_case& rc : runs) {
        uint32_t seeds[2] = {rc.seed, rc.seed};
        const world product(workers_init(1, rc.width, rc.height, &seeds[0], 30, rc.cells_nb,
                                         rc.initial_food, rc.prob_change_dir, rc.prob_resurrection,
                                         rc.prob_new_food));
        const world reference(workers_init(1, rc.width, rc.height, &seeds[1], 30, rc.cells_nb,
                                           rc.initial_food, rc.prob_change_dir,
                                           rc.prob_resurrection, rc.prob_new_food));
        const picture product_picture(graphics_offscreen_init(rc.width, rc.height));
        const picture reference_picture(graphics_offscreen_init(rc.width, rc.height));
        for (int frame = 0; frame < rc.frames_nb; frame++) {
            worker_phase1(&product[0]);
            worker_phase2(&product[0]);
            display_frame(product_picture.get(), &product[0]);
            reference_frame(reference_picture.get(), &reference[0]);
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

// Small worlds shared by the tests and the benchmarks, so that a case reads as its data.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "cell.h"
#include "graphics.h"
#include "init.h"
#include "simulation.h"

namespace blobule::fixtures {

struct world_deleter {
    void operator()(world* w) const { world_destroy(w); }
};
// A world, released with the test.
using world_ptr = std::unique_ptr<world, world_deleter>;

// The world that workers_init builds from these values, given in its order, from seed.
inline world_ptr world_init(int32_t workers_nb, int32_t width, int32_t height, uint32_t seed,
                            int32_t freq, int32_t cells_nb, double initial_food,
                            double prob_change_dir, double prob_resurrection,
                            double prob_new_food) {
    const args a{
        width,         height, seed,       initial_food, prob_change_dir, prob_resurrection,
        prob_new_food, freq,   workers_nb, cells_nb};
    return world_ptr(world_create(&a));
}

// A pixel buffer without a window, released with the test.
struct picture_deleter {
    void operator()(graphics* g) const { graphics_offscreen_free(g); }
};
using picture = std::unique_ptr<graphics, picture_deleter>;

// A whole world as set-up builds it, but with an empty food grid and no chance of new food, a
// change of heading or a resurrection unless the test sets one.
inline world_ptr world_make(int32_t width, int32_t height, int32_t cells_nb, int32_t workers_nb = 1,
                            uint32_t seed = 0) {
    return world_init(workers_nb, width, height, seed, 30, cells_nb, 0.0, 0.0, 0.0, 0.0);
}

// Once phase 2's chunks are all taken: their events linked in queue order and held by the queue,
// and the chunks free to take again.
inline void phase2_link(const world_ptr& w) {
    world* x = w.get();
    for (int32_t j = 0; j < x->eaters->chunks_nb; j++)
        if (x->eaters->chunks[j].events_nb > 0)
            eater_chunk_link(x->eaters, j);
    eat_events_hold(x->eaters, x->queue);
    eater_table_rewind(x->eaters);
}

// The product's phase 2 of every share on the calling thread, as frame thread 0 of a plan of
// one thread takes it, its events linked in queue order and held by the queue, where dequeue or
// the apply finds them. The cells must be filed (worker_index_cells) first.
inline void phase2_alone(const world_ptr& w) {
    world* x = w.get();
    phase2_chunks_take(x, nullptr, 0, x->threads[0].pool, x->threads[0].victims);
    phase2_link(w);
}

// A live cell with every field consistent; place it with world_put.
inline cell cell_at(int32_t x, int32_t y, int32_t mass, uint32_t color = 0x123456,
                    int32_t mass_cap = 450) {
    return cell{0, x, y, 0, 1, mass, cell_radius(mass), color, mass_cap};
}

// Every field of a cell, for comparing two cells with EXPECT_EQ and a readable failure.
inline auto cell_fields(const cell& c) {
    return std::tuple(c.id, c.x, c.y, c.direction, int{c.alive}, c.mass, c.radius, c.color,
                      c.mass_cap);
}

inline cell* world_put(const world_ptr& w, int32_t id, cell c) {
    c.id = id;
    cell* slot = &w->board->cells[id];
    *slot = c;
    return slot;
}

inline void food_at(const world_ptr& w, int32_t x, int32_t y) {
    food_store(w->board, x, y, 1);
}

inline void foods_fill(const world_ptr& w, uint8_t value) {
    for (int32_t x = 0; x < w->board->width; x++)
        for (int32_t y = 0; y < w->board->height; y++)
            food_store(w->board, x, y, value);
}

inline int64_t foods_count(const world_ptr& w) {
    int64_t n = 0;
    for (int32_t x = 0; x < w->board->width; x++)
        for (int32_t y = 0; y < w->board->height; y++)
            n += food_load(w->board, x, y);
    return n;
}

// The generator state after n draws from state.
inline uint32_t state_after(uint32_t state, int64_t n) {
    for (int64_t i = 0; i < n; i++)
        rand_r(&state);
    return state;
}

}  // namespace blobule::fixtures

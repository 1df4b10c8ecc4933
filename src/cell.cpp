/*
 * Turns draws of rand_r into ranges and trials, derives radius and speed from mass, and sets mass
 * and radius together when a cell is born or grows. The caller holds the generator's state, which
 * each draw advances, so seed and call order fix the results.
 */
#include "cell.h"

#include <cmath>
#include <cstdlib>

namespace blobule {

int32_t rand_between_draw(int32_t a, int32_t b, int32_t r) {
    // Wrapping subtraction: the span is a 32-bit difference, even where it overflows.
    const auto span = static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
    double v = static_cast<double>(r) / rand_max_draw;
    v = v * static_cast<double>(span);
    v = v + static_cast<double>(a);
    // The cast truncates: with a = 5 and b = 8, only r = 2147483647 yields 8.
    return static_cast<int32_t>(v);
}

bool rand_chance_draw(double p, int32_t r) {
    return p > static_cast<double>(r) / rand_max_draw;
}

int32_t rand_between(int32_t a, int32_t b, uint32_t* state) {
    return rand_between_draw(a, b, rand_r(state));
}

bool rand_chance(double p, uint32_t* state) {
    return rand_chance_draw(p, rand_r(state));
}

int32_t cell_radius(int32_t mass) {
    return static_cast<int32_t>(std::sqrt(static_cast<double>(mass)) * 6.0 + 4.0);
}

double cell_speed(int32_t mass) {
    // A falling logistic curve: mass 25 gives 18 / 2 + 1 = 10, and heavy cells approach 1.
    return 18.0 / (std::exp((static_cast<double>(mass) - 25.0) * 0.2) + 1.0) + 1.0;
}

int32_t int_max(int32_t a, int32_t b) {
    return b >= a ? b : a;
}

int64_t disc_half_width(int64_t r, int64_t d) {
    const int64_t rest = r * r - d * d;
    if (r < 0 || rest < 0)
        return -1;
    // For a large rest the rounded root can miss the floor, so the integer loops below settle it
    // exactly.
    auto h = static_cast<int64_t>(std::sqrt(static_cast<double>(rest)));
    while (h * h > rest)
        h--;
    while ((h + 1) * (h + 1) <= rest)
        h++;
    return h;
}

void cell_grow(cell* c, int32_t amount) {
    if (amount <= 0)
        return;
    // In 64 bits: a large mass plus a large amount must cap, not wrap.
    const int64_t mass = static_cast<int64_t>(c->mass) + amount;
    c->mass = mass > c->mass_cap ? c->mass_cap : static_cast<int32_t>(mass);
    c->radius = cell_radius(c->mass);
}

void cell_spawn(cell* c, int32_t id, int32_t width, int32_t height, uint32_t* state) {
    c->id = id;
    c->color = static_cast<uint32_t>(rand_between(255, 16776960, state));
    c->direction = static_cast<uint32_t>(rand_between(0, 8, state));
    c->alive = 1;
    // Mass comes before radius, and radius before x and y, whose ranges keep the disc inside the
    // board.
    c->mass = rand_between(5, 8, state);
    c->radius = cell_radius(c->mass);
    c->x = rand_between(c->radius, width - c->radius, state);
    c->y = rand_between(c->radius, height - c->radius, state);
    c->mass_cap = height;
}

}  // namespace blobule

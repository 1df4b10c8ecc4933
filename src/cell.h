// Random draws and the rules that give a cell its size, speed, growth and birth. Every random
// decision of a run goes through rand_between and rand_chance, one draw of rand_r each.
#pragma once

#include <cstdint>

#include "init.h"

namespace blobule {

inline constexpr double rand_max_draw = 2147483647.0;

// The mapping of one draw r (0 .. 2147483647) onto a range or a trial, without the draw itself.
int32_t rand_between_draw(int32_t a, int32_t b, int32_t r);
bool rand_chance_draw(double p, int32_t r);

int32_t rand_between(int32_t a, int32_t b, uint32_t* state);
bool rand_chance(double p, uint32_t* state);

int32_t cell_radius(int32_t mass);
double cell_speed(int32_t mass);
int32_t int_max(int32_t a, int32_t b);

// Half the width of a disc of radius r at offset d from its centre: the largest h with
// h * h + d * d <= r * r, or -1 where the disc has no point at that offset.
int64_t disc_half_width(int64_t r, int64_t d);

// The half widths of a disc at offsets d, d + 1, ... in turn, each from the one before in a few
// integer steps rather than a square root: over the whole disc h moves by 2r in all.
struct disc_walk {
    int64_t r2;
    int64_t d;
    int64_t h;
};

inline disc_walk disc_walk_start(int64_t r, int64_t d) {
    return disc_walk{r * r, d, d == -r ? 0 : disc_half_width(r, d)};
}

inline void disc_walk_next(disc_walk* walk) {
    walk->d++;
    const int64_t rest = walk->r2 - walk->d * walk->d;
    while ((walk->h + 1) * (walk->h + 1) <= rest)
        walk->h++;
    while (walk->h >= 0 && walk->h * walk->h > rest)
        walk->h--;
}

void cell_grow(cell* c, int32_t amount);
void cell_spawn(cell* c, int32_t id, int32_t width, int32_t height, uint32_t* state);

}  // namespace blobule

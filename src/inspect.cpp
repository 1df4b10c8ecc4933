/*
 * Finds the live cell shown at a pixel by testing discs against the board, and puts a cell's state
 * into one line of text.
 */
#include "inspect.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace blobule {

int32_t cell_at(const board* b, int32_t x, int32_t y) {
    if (x < 0 || x >= b->width || y < 0 || y >= b->height)
        return -1;
    // Runs downwards so that the first hit is the topmost disc.
    for (int32_t id = b->cells_nb - 1; id >= 0; id--) {
        const cell* c = &b->cells[id];
        const int64_t dx = int64_t{x} - c->x;
        const int64_t dy = int64_t{y} - c->y;
        // Squares are compared in 64 bits, and the rim counts: radius 5 covers an offset of (3,
        // 4), as 25 <= 25. A negative radius is ruled out first, since its square would be
        // positive.
        if (c->alive && c->radius >= 0 && dx * dx + dy * dy <= int64_t{c->radius} * c->radius)
            return id;
    }
    return -1;
}

const char* heading_name(uint32_t direction) {
    static const char* const names[] = {"up",        "up-right", "right",   "down-right", "down",
                                        "down-left", "left",     "up-left", "none"};
    // Any value past the table is also "none".
    return direction < std::size(names) ? names[direction] : "none";
}

std::string cell_describe(const board* b, int32_t workers_nb, int32_t id) {
    const cell* c = &b->cells[id];
    char line[200];
    if (!c->alive) {
        std::snprintf(line, sizeof line, "cell %" PRId32 " of worker %" PRId32 ": dead", id,
                      id % workers_nb);
    } else {
        std::snprintf(line, sizeof line,
                      "cell %" PRId32 " of worker %" PRId32 ": mass %" PRId32 ", radius %" PRId32
                      ", at (%" PRId32 ", %" PRId32 "), heading %s, colour #%06" PRIX32,
                      id, id % workers_nb, c->mass, c->radius, c->x, c->y,
                      heading_name(c->direction), c->color);
    }
    return line;
}

}  // namespace blobule

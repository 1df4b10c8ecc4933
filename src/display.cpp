#include "display.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <cwchar>

#include "cell.h"
#include "queue.h"

namespace blobule {

int64_t display_apply_events(worker* w) {
    cell* cells = w->board->cells;
    eat_event event;
    int64_t applied_nb = 0;
    for (; dequeue(w->queue, &event) == 0; applied_nb++) {
        cell* eater = &cells[eat_event_eater(event)];
        cell* victim = &cells[eat_event_victim(event)];
        // The victim's mass as it stands now: it may have grown earlier in this frame.
        cell_grow(eater, victim->mass);
        victim->alive = 0;
    }
    return applied_nb;
}

namespace {

constexpr uint32_t white = 0xffffff;
constexpr uint32_t red = 0xff0000;

// The rows of the board that c's disc reaches, or false when it misses the board entirely.
bool disc_rows(const cell* c, const board* b, int64_t* top, int64_t* bottom) {
    const int64_t r = c->radius;
    if (!c->alive || r < 0 || c->x + r < 0 || c->x - r >= b->width)
        return false;
    *top = std::max<int64_t>(c->y - r, 0);
    *bottom = std::min<int64_t>(c->y + r, b->height - 1);
    return *top <= *bottom;
}

// by_band: the discs on the board by the band of their top row, each band's in id order.
void discs_sort_by_band(const board* b, draw_scratch* d) {
    std::fill_n(d->band_first, d->bands_nb + 1, 0);
    int64_t top, bottom;
    for (int32_t id = 0; id < b->cells_nb; id++)
        if (disc_rows(&b->cells[id], b, &top, &bottom))
            d->band_first[top / d->band_height]++;
    int32_t placed_nb = 0;
    for (int32_t k = 0; k <= d->bands_nb; k++) {
        placed_nb += d->band_first[k];
        d->band_first[k] = placed_nb;  // for now, the end of band k
    }
    // Placed from the back, highest id first: each band ends up in ascending id order, and
    // band_first[k] moves back to where band k starts.
    for (int32_t id = b->cells_nb - 1; id >= 0; id--)
        if (disc_rows(&b->cells[id], b, &top, &bottom))
            d->by_band[--d->band_first[top / d->band_height]] = id;
}

// The discs reaching band k, in id order: those still reaching it merged with those starting.
int32_t discs_reaching(const board* b, draw_scratch* d, int32_t k, int32_t active_nb) {
    const int64_t band_top = static_cast<int64_t>(k) * d->band_height;
    const int32_t* starting = d->by_band + d->band_first[k];
    const int32_t* starting_end = d->by_band + d->band_first[k + 1];
    int32_t merged_nb = 0;
    for (int32_t i = 0; i < active_nb; i++) {
        const int32_t id = d->active[i];
        const cell* c = &b->cells[id];
        if (int64_t{c->y} + c->radius < band_top)
            continue;
        while (starting != starting_end && *starting < id)
            d->merged[merged_nb++] = *starting++;
        d->merged[merged_nb++] = id;
    }
    while (starting != starting_end)
        d->merged[merged_nb++] = *starting++;
    std::swap(d->active, d->merged);
    return merged_nb;
}

static_assert(sizeof(wchar_t) == sizeof(uint32_t));

// The C library's wide fill writes a large run with string instructions, which skip reading
// the lines they overwrite: several times faster than a loop of stores once the run leaves the
// cache.
void pixels_fill(uint32_t* pixels, int64_t count, uint32_t colour) {
    std::wmemset(reinterpret_cast<wchar_t*>(pixels), static_cast<wchar_t>(colour),
                 static_cast<size_t>(count));
}

// Bit k of the result is set where byte k of word is not zero.
uint64_t nonzero_bytes(uint64_t word) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
    const uint64_t high = (((word & low7) + low7) | word) & ~low7;  // the top bit of each byte
    return (high >> 7) * 0x0102040810204080 >> 56;
}

// The full slots of the word at row word_y of column x, into food_bits; how many there are.
int word_food_gather(const board* b, draw_scratch* d, int64_t x, int64_t word_y) {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(b->foods[x]) + word_y, sizeof word);
    uint64_t* bits = d->food_bits + x / 64;
    const uint64_t full = nonzero_bytes(word);
    for (uint64_t rows = full; rows != 0; rows &= rows - 1)
        bits[(word_y + std::countr_zero(rows)) * d->words_per_row] |= uint64_t{1} << x % 64;
    return std::popcount(full);
}

// food_bits: a bit per full slot, row by row, as the pixels lie, read only from the words that
// the summary says may hold food; the summary is made exact on the way, and the full slots
// counted. The workers are all blocked while the display draws, so the grid is read as plain
// bytes.
void food_bits_gather(const board* b, draw_scratch* d) {
    int64_t food_nb = 0;
    for (int64_t x = 0; x < b->width; x++)
        for (int64_t i = 0; i < b->summary.words_per_column; i++) {
            std::atomic<uint64_t>* summary = food_summary_word(b, x, 512 * i);
            uint64_t words = summary->load(std::memory_order_relaxed);
            for (uint64_t left = words; left != 0; left &= left - 1) {
                const int k = std::countr_zero(left);
                const int full_nb = word_food_gather(b, d, x, 8 * (64 * i + k));
                if (full_nb == 0)
                    words &= ~(uint64_t{1} << k);
                food_nb += full_nb;
            }
            summary->store(words, std::memory_order_relaxed);
        }
    d->food_nb = food_nb;
}

// Pixels [x_first, x_last] of row y not yet covered by a disc take colour, and are covered now.
void span_draw_uncovered(graphics* g, draw_scratch* d, int64_t band_row, int64_t y, int64_t x_first,
                         int64_t x_last, uint32_t colour) {
    uint64_t* covered = d->covered + band_row * d->words_per_row;
    uint32_t* row = g->pixels + y * g->width;
    for (int64_t word_x = x_first / 64 * 64; word_x <= x_last; word_x += 64) {
        uint64_t span = ~uint64_t{0};
        if (word_x < x_first)
            span <<= x_first - word_x;
        if (word_x + 63 > x_last)
            span &= ~uint64_t{0} >> (word_x + 63 - x_last);
        uint64_t open = span & ~covered[word_x / 64];
        covered[word_x / 64] |= open;
        while (open != 0) {
            const int start = std::countr_zero(open);
            const int length = std::countr_one(open >> start);
            std::fill_n(row + word_x + start, length, colour);
            open &= length == 64 ? 0 : ~(((uint64_t{1} << length) - 1) << start);
        }
    }
}

// The rows of c's disc within [y_first, y_last), where no disc of a higher id lies. The disc's
// half width carries over from band to band in half_width, so that no row needs a square root.
void band_disc_draw(graphics* g, draw_scratch* d, const cell* c, int64_t y_first, int64_t y_last) {
    const int64_t r = c->radius;
    const int64_t top = std::max<int64_t>(int64_t{c->y} - r, 0);
    const int64_t first = std::max(top, y_first);
    const int64_t last = std::min<int64_t>(int64_t{c->y} + r + 1, y_last);
    disc_walk walk = first == top ? disc_walk_start(r, top - c->y)
                                  : disc_walk{r * r, first - c->y, d->half_width[c->id]};
    for (int64_t y = first; y < last; y++, disc_walk_next(&walk)) {
        const int64_t x_first = std::max<int64_t>(c->x - walk.h, 0);
        const int64_t x_last = std::min<int64_t>(c->x + walk.h, g->width - 1);
        if (x_first <= x_last)
            span_draw_uncovered(g, d, y - y_first, y, x_first, x_last, c->color);
    }
    d->half_width[c->id] = static_cast<int32_t>(walk.h);
}

// Red where a slot holds food and no disc lies. The band's food bits are cleared on the way,
// ready for the next frame.
void band_food_draw(graphics* g, draw_scratch* d, int64_t y_first, int64_t y_last) {
    for (int64_t y = y_first; y < y_last; y++) {
        const uint64_t* covered = d->covered + (y - y_first) * d->words_per_row;
        uint64_t* food = d->food_bits + y * d->words_per_row;
        uint32_t* row = g->pixels + y * g->width;
        for (int32_t i = 0; i < d->words_per_row; i++) {
            for (uint64_t shown = food[i] & ~covered[i]; shown != 0; shown &= shown - 1)
                row[64 * i + std::countr_zero(shown)] = red;
            food[i] = 0;
        }
    }
}

}  // namespace

// Band by band, a few rows at a time, so that a band's pixels are drawn while they stay in
// cache. A band is first filled white in one sweep; then the discs from the highest id down, each
// only where no disc above it lies, and the food where no disc lies. Every pixel ends as fill, food
// in grid order and discs in id order would leave it.
void board_draw(graphics* g, const board* b) {
    draw_scratch* d = b->draw;
    discs_sort_by_band(b, d);
    food_bits_gather(b, d);
    int32_t active_nb = 0;
    for (int32_t k = 0; k < d->bands_nb; k++) {
        const int64_t y_first = static_cast<int64_t>(k) * d->band_height;
        const int64_t y_last = std::min<int64_t>(y_first + d->band_height, b->height);
        pixels_fill(g->pixels + y_first * g->width, (y_last - y_first) * g->width, white);
        std::fill_n(d->covered, static_cast<int64_t>(d->band_height) * d->words_per_row, 0);
        active_nb = discs_reaching(b, d, k, active_nb);
        for (int32_t i = active_nb - 1; i >= 0; i--)
            band_disc_draw(g, d, &b->cells[d->active[i]], y_first, y_last);
        band_food_draw(g, d, y_first, y_last);
    }
}

int64_t display_frame(graphics* g, worker* w) {
    const int64_t eaten_nb = display_apply_events(w);
    board_draw(g, w->board);
    return eaten_nb;
}

void frame_stats_collect(const worker* workers, int64_t eaten, int64_t food, frame_stats* s) {
    const board* b = workers[0].board;
    *s = frame_stats{};
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        if (!c->alive)
            continue;
        s->alive++;
        s->mass_total += c->mass;
        s->mass_max = std::max<int64_t>(s->mass_max, c->mass);
    }
    s->food = food;
    s->eaten = eaten;
    for (int32_t i = 0; i < workers[0].workers_nb; i++) {
        s->resurrected += workers[i].counts.resurrected;
        s->food_eaten += workers[i].counts.food_eaten;
        s->food_spawned += workers[i].counts.food_spawned;
    }
}

void sleep_remaining(timespec t0, timespec t1, double period_us) {
    const auto seconds = static_cast<int64_t>(t1.tv_sec) - static_cast<int64_t>(t0.tv_sec);
    const auto nanoseconds = static_cast<int64_t>(t1.tv_nsec) - static_cast<int64_t>(t0.tv_nsec);
    const double elapsed =
        static_cast<double>(seconds) * 1000000.0 + static_cast<double>(nanoseconds) / 1000.0;
    if (period_us > elapsed)
        usleep(static_cast<useconds_t>(period_us - elapsed));
}

}  // namespace blobule

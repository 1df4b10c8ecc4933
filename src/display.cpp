#include "display.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cwchar>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "cell.h"
#include "fatal.h"

namespace blobule {

namespace {

constexpr uint32_t white = 0xffffff;
constexpr uint32_t red = 0xff0000;
constexpr int32_t not_started = -2;

// Bands of at most 128 KiB of pixels, or 8 rows for wider boards: a band's discs, background and
// food are then all drawn while its pixels stay in cache. Always a multiple of 8 rows.
int32_t band_height_for(int32_t width) {
    int32_t rows = 256;
    while (rows > 8 && static_cast<int64_t>(width) * 4 * rows > (int64_t{1} << 17))
        rows /= 2;
    return rows;
}

int32_t bands_for(const board* b) {
    const int32_t band_height = band_height_for(b->width);
    return static_cast<int32_t>((static_cast<int64_t>(b->height) + band_height - 1) / band_height);
}

void draw_member_free(draw_member* m) {
    delete[] m->counts;
    delete[] m->cursor;
    delete[] m->active;
    delete[] m->merged;
    delete[] m->covered;
    delete[] m->band;
}

bool draw_member_alloc(draw_member* m, const draw_crew* crew, int32_t cells_nb) {
    m->counts = new (std::nothrow) int32_t[crew->bands_nb];
    m->cursor = new (std::nothrow) int64_t[crew->bands_nb];
    m->active = new (std::nothrow) disc_drawing[cells_nb];
    m->merged = new (std::nothrow) disc_drawing[cells_nb];
    m->covered =
        new (std::nothrow) uint64_t[static_cast<int64_t>(crew->band_height) * crew->words_per_row];
    m->band = crew->streamed ? new (std::nothrow) uint32_t[crew->band_pixels_nb] : nullptr;
    return m->counts != nullptr && m->cursor != nullptr && m->active != nullptr &&
           m->merged != nullptr && m->covered != nullptr && (m->band != nullptr || !crew->streamed);
}

}  // namespace

// A picture larger than this leaves the caches between frames whatever is done: its bands are
// drawn in a buffer of the member's own and streamed out, past the caches, so that the picture's
// lines are written once and never read first. A smaller one stays in cache, and is drawn in
// place.
constexpr int64_t streamed_bytes_min = int64_t{16} << 20;

// A member more is worth its meetings for about this many pixels: a small board is drawn
// sooner by fewer threads.
constexpr int64_t pixels_a_member = 256 * 256;

int32_t draw_members_nb(const board* b, int32_t threads_nb) {
    const int64_t worth_nb = int64_t{b->width} * b->height / pixels_a_member;
    return static_cast<int32_t>(
        std::max<int64_t>(1, std::min<int64_t>({int64_t{threads_nb}, bands_for(b), worth_nb})));
}

draw_crew* draw_crew_alloc(const board* b, int32_t members_nb) {
    auto* crew = new (std::nothrow) draw_crew{};
    if (crew == nullptr)
        return nullptr;
    crew->members_max = members_nb;
    crew->members_nb = members_nb;
    crew->band_height = band_height_for(b->width);
    crew->bands_nb = bands_for(b);
    // A few strips a member, so that members that finish early take more.
    crew->strip_bands = std::max(1, crew->bands_nb / (4 * members_nb));
    crew->strips_nb = (crew->bands_nb + crew->strip_bands - 1) / crew->strip_bands;
    crew->words_per_row = static_cast<int32_t>((static_cast<int64_t>(b->width) + 63) / 64);
    crew->band_pixels_nb = static_cast<int64_t>(crew->band_height) * b->width;
    crew->streamed = int64_t{b->width} * b->height * 4 > streamed_bytes_min;
    crew->band_first = new (std::nothrow) int64_t[crew->bands_nb + int64_t{1}];
    // A disc is filed once in each strip it reaches.
    crew->by_band = new (std::nothrow) int32_t[static_cast<int64_t>(b->cells_nb) * crew->strips_nb];
    crew->members = new (std::nothrow) draw_member[members_nb]{};
    bool ok = crew->band_first != nullptr && crew->by_band != nullptr && crew->members != nullptr;
    for (int32_t i = 0; ok && i < members_nb; i++)
        ok = draw_member_alloc(&crew->members[i], crew, b->cells_nb);
    if (!ok) {
        draw_crew_free(crew);
        return nullptr;
    }
    crew->next_strip.store(0, std::memory_order_relaxed);
    barrier_init(&crew->meet, members_nb);
    return crew;
}

void draw_crew_members_set(draw_crew* crew, int32_t members_nb) {
    assert(members_nb >= 1 && members_nb <= crew->members_max);
    crew->members_nb = members_nb;
    barrier_count_set(&crew->meet, members_nb);
}

void draw_crew_free(draw_crew* crew) {
    if (crew->members != nullptr)
        for (int32_t i = 0; i < crew->members_max; i++)
            draw_member_free(&crew->members[i]);
    delete[] crew->members;
    delete[] crew->band_first;
    delete[] crew->by_band;
    barrier_destroy(&crew->meet);
    delete crew;
}

namespace {

// The rows of the board that c's disc reaches, or false when it misses the board entirely.
bool disc_rows(const cell* c, const board* b, int64_t* top, int64_t* bottom) {
    const int64_t r = c->radius;
    if (!c->alive || r < 0 || c->x + r < 0 || c->x - r >= b->width)
        return false;
    *top = std::max<int64_t>(c->y - r, 0);
    *bottom = std::min<int64_t>(c->y + r, b->height - 1);
    return *top <= *bottom;
}

// Calls file(band) for each band under which c's disc is filed: its top band, then the first
// band of each further strip it reaches.
template <typename file_t>
void disc_bands(const draw_crew* crew, int64_t top, int64_t bottom, file_t file) {
    const int64_t top_band = top / crew->band_height;
    const int64_t bottom_band = bottom / crew->band_height;
    assert(0 <= top_band && top_band <= bottom_band && bottom_band < crew->bands_nb);
    file(top_band);
    for (int64_t strip = top_band / crew->strip_bands + 1; strip <= bottom_band / crew->strip_bands;
         strip++)
        file(strip * crew->strip_bands);
}

}  // namespace

void draw_member_ids(const draw_crew* crew, int32_t member, const board* b, int32_t* first,
                     int32_t* last) {
    *first = static_cast<int32_t>(int64_t{b->cells_nb} * member / crew->members_nb);
    *last = static_cast<int32_t>(int64_t{b->cells_nb} * (member + 1) / crew->members_nb);
}

void draw_count(draw_crew* crew, int32_t member, const board* b) {
    if (member >= crew->members_nb)
        return;
    draw_member* m = &crew->members[member];
    std::fill_n(m->counts, crew->bands_nb, 0);
    m->alive_nb = 0;
    m->mass_total = 0;
    m->mass_max = 0;
    int32_t first, last;
    draw_member_ids(crew, member, b, &first, &last);
    int64_t top, bottom;
    for (int32_t id = first; id < last; id++) {
        const cell* c = &b->cells[id];
        assert(c->id == id);
        if (c->alive) {
            m->alive_nb++;
            m->mass_total += c->mass;
            m->mass_max = std::max(m->mass_max, c->mass);
        }
        if (disc_rows(c, b, &top, &bottom))
            disc_bands(crew, top, bottom, [m](int64_t band) { m->counts[band]++; });
    }
}

void draw_place(draw_crew* crew, int32_t member, const board* b) {
    if (member >= crew->members_nb)
        return;
    draw_member* m = &crew->members[member];
    // Band by band, the members' discs one member after the other.
    int64_t placed_nb = 0;
    for (int32_t k = 0; k < crew->bands_nb; k++) {
        if (member == 0)
            crew->band_first[k] = placed_nb;
        for (int32_t i = 0; i < crew->members_nb; i++) {
            if (i == member)
                m->cursor[k] = placed_nb;
            placed_nb += crew->members[i].counts[k];
        }
    }
    assert(placed_nb <= int64_t{b->cells_nb} * crew->strips_nb);
    if (member == 0) {
        crew->band_first[crew->bands_nb] = placed_nb;
        crew->next_strip.store(0, std::memory_order_relaxed);
    }
    int32_t first, last;
    draw_member_ids(crew, member, b, &first, &last);
    int64_t top, bottom;
    for (int32_t id = first; id < last; id++)
        if (disc_rows(&b->cells[id], b, &top, &bottom))
            disc_bands(crew, top, bottom, [=](int64_t band) {
                assert(m->cursor[band] < int64_t{b->cells_nb} * crew->strips_nb);
                crew->by_band[m->cursor[band]++] = id;
            });
}

namespace {

// The discs reaching band k, in id order: those still reaching it merged with those filed here.
int32_t discs_reaching(const draw_crew* crew, draw_member* m, const board* b, int32_t k,
                       int32_t active_nb) {
    const int64_t band_top = static_cast<int64_t>(k) * crew->band_height;
    const int32_t* starting = crew->by_band + crew->band_first[k];
    const int32_t* starting_end = crew->by_band + crew->band_first[k + 1];
    int32_t merged_nb = 0;
    for (int32_t i = 0; i < active_nb; i++) {
        const cell* c = &b->cells[m->active[i].id];
        if (int64_t{c->y} + c->radius < band_top)
            continue;
        while (starting != starting_end && *starting < c->id)
            m->merged[merged_nb++] = disc_drawing{*starting++, not_started};
        m->merged[merged_nb++] = m->active[i];
    }
    while (starting != starting_end)
        m->merged[merged_nb++] = disc_drawing{*starting++, not_started};
    std::swap(m->active, m->merged);
    return merged_nb;
}

static_assert(sizeof(wchar_t) == sizeof(uint32_t));

// The C library's wide fill writes a long span with string instructions, which skip reading
// the lines they overwrite: several times faster than a loop of stores once the span leaves the
// cache.
void pixels_fill(uint32_t* pixels, int64_t count, uint32_t colour) {
    std::wmemset(reinterpret_cast<wchar_t*>(pixels), static_cast<wchar_t>(colour),
                 static_cast<size_t>(count));
}

// Where a band is drawn: the picture's rows, or a member's buffer of them, width pixels a row.
struct band_target {
    uint32_t* pixels;  // the band's first row
    int64_t width;
};

// count pixels copied to the picture with stores that bypass the caches: no line of it is read
// for ownership, nor kept. Ordered by pixels_streamed before another thread may read them.
void pixels_stream(uint32_t* to, const uint32_t* from, int64_t count) {
#if defined(__SSE2__)
    int64_t i = 0;
    for (; i < count && reinterpret_cast<uintptr_t>(to + i) % 16 != 0; i++)
        to[i] = from[i];
    for (; i + 4 <= count; i += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    for (; i < count; i++)
        to[i] = from[i];
#else
    std::copy_n(from, count, to);
#endif
}

// The streamed stores of this thread made visible before its next release: they are not
// ordered with the others.
void pixels_streamed() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Pixels [x_first, x_last] of row band_row of the band not yet covered by a disc take colour,
// and are covered now.
void span_draw_uncovered(const band_target* to, draw_member* m, int32_t words_per_row,
                         int64_t band_row, int64_t x_first, int64_t x_last, uint32_t colour) {
    uint64_t* covered = m->covered + band_row * words_per_row;
    uint32_t* row = to->pixels + band_row * to->width;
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

// The rows of a disc within [y_first, y_last), where no disc of a higher id lies. Its half width
// carries over from band to band in its drawing, so that no row past its first needs a square
// root.
void band_disc_draw(const draw_crew* crew, const band_target* to, draw_member* m,
                    disc_drawing* drawing, const cell* c, int64_t y_first, int64_t y_last) {
    const int64_t r = c->radius;
    const int64_t first = std::max<int64_t>(int64_t{c->y} - r, y_first);
    const int64_t last = std::min<int64_t>(int64_t{c->y} + r + 1, y_last);
    disc_walk walk = drawing->half_width == not_started
                         ? disc_walk_start(r, first - c->y)
                         : disc_walk{r * r, first - c->y, drawing->half_width};
    for (int64_t y = first; y < last; y++, disc_walk_next(&walk)) {
        const int64_t x_first = std::max<int64_t>(c->x - walk.h, 0);
        const int64_t x_last = std::min<int64_t>(c->x + walk.h, to->width - 1);
        if (x_first <= x_last)
            span_draw_uncovered(to, m, crew->words_per_row, y - y_first, x_first, x_last, c->color);
    }
    drawing->half_width = static_cast<int32_t>(walk.h);
}

// Red where a slot holds food and no disc lies.
void band_food_draw(const draw_crew* crew, const band_target* to, const draw_member* m,
                    const board* b, int64_t y_first, int64_t y_last) {
    for (int64_t y = y_first; y < y_last; y++) {
        const uint64_t* covered = m->covered + (y - y_first) * crew->words_per_row;
        uint32_t* row = to->pixels + (y - y_first) * to->width;
        for (int32_t i = 0; i < crew->words_per_row; i++)
            for (uint64_t shown = *food_rows_word(&b->rows, i, y) & ~covered[i]; shown != 0;
                 shown &= shown - 1)
                row[64 * i + std::countr_zero(shown)] = red;
    }
}

int32_t band_draw(const draw_crew* crew, draw_member* m, const board* b, int32_t k,
                  int32_t active_nb) {
    graphics* g = crew->g;
    const int64_t y_first = static_cast<int64_t>(k) * crew->band_height;
    const int64_t y_last = std::min<int64_t>(y_first + crew->band_height, b->height);
    uint32_t* picture = g->pixels + y_first * g->width;
    const int64_t pixels_nb = (y_last - y_first) * g->width;
    const band_target to{crew->streamed ? m->band : picture, g->width};
    pixels_fill(to.pixels, pixels_nb, white);
    std::fill_n(m->covered, static_cast<int64_t>(crew->band_height) * crew->words_per_row, 0);
    active_nb = discs_reaching(crew, m, b, k, active_nb);
    for (int32_t i = active_nb - 1; i >= 0; i--)
        band_disc_draw(crew, &to, m, &m->active[i], &b->cells[m->active[i].id], y_first, y_last);
    band_food_draw(crew, &to, m, b, y_first, y_last);
    if (crew->streamed)
        pixels_stream(picture, m->band, pixels_nb);
    return active_nb;
}

void strip_draw(const draw_crew* crew, draw_member* m, const board* b, int32_t strip) {
    const int32_t k_first = strip * crew->strip_bands;
    const int32_t k_last = std::min(k_first + crew->strip_bands, crew->bands_nb);
    int32_t active_nb = 0;
    for (int32_t k = k_first; k < k_last; k++)
        active_nb = band_draw(crew, m, b, k, active_nb);
}

}  // namespace

void draw_strips(draw_crew* crew, int32_t member, const board* b) {
    if (member >= crew->members_nb || crew->g == nullptr)
        return;
    assert(crew->g->width == b->width && crew->g->height == b->height);
    draw_member* m = &crew->members[member];
    for (;;) {
        const int32_t strip = crew->next_strip.fetch_add(1, std::memory_order_relaxed);
        if (strip >= crew->strips_nb)
            break;
        strip_draw(crew, m, b, strip);
    }
    if (crew->streamed)
        pixels_streamed();
}

void board_draw_crew(draw_crew* crew, graphics* g, const board* b) {
    graphics* had = crew->g;
    crew->g = g;
    for (int32_t i = 0; i < crew->members_nb; i++)
        draw_count(crew, i, b);
    for (int32_t i = 0; i < crew->members_nb; i++)
        draw_place(crew, i, b);
    draw_strips(crew, 0, b);
    crew->g = had;
}

void board_draw(graphics* g, const board* b) {
    draw_crew* crew = draw_crew_alloc(b, 1);
    FATAL_UNLESS("display", "board_draw", crew != NULL);
    board_draw_crew(crew, g, b);
    draw_crew_free(crew);
}

}  // namespace blobule

/*
 * Keeps snapshots of a world in a list sorted by frame, dense near the frame being shown and
 * sparser further off, and rebuilds a world from one. A caller gets room from keyframes_room,
 * fills it with keyframe_take and hands it to keyframes_add, which inserts it, thins the list and
 * enforces the budget. Snapshots that are thinned, evicted, replaced or dropped pass through
 * let_go, which saves one buffer for the next. The held total counts kept and spare alike, so it
 * must change by keyframe_bytes whenever a snapshot enters or leaves the store.
 */
#include "keyframes.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "cell.h"
#include "saved_world.h"

namespace blobule {

namespace {

// Three 32-bit fields (x, y, mass), then one word with the colour in bits 0 to 23, the direction
// in 24 to 30 and the alive flag in 31.
constexpr size_t cell_bytes = 16;
constexpr int direction_shift = 24;
constexpr uint32_t alive_bit = uint32_t{1} << 31;
constexpr uint32_t colour_mask = 0xffffff;

// Past this rank a keyframe is kept for more frames than any run has.
constexpr int rank_lasting = 40;

int rank_of(const keyframe_store* s, int64_t frame) {
    // The unsigned difference wraps for a frame before the origin but keeps its trailing zeros, so
    // ranks work on both sides. With origin 0, frame 12 has rank 2.
    const uint64_t from_origin = static_cast<uint64_t>(frame - s->origin);
    return from_origin == 0 ? rank_lasting : std::min(std::countr_zero(from_origin), rank_lasting);
}

uint64_t distance(int64_t a, int64_t b) {
    return a > b ? static_cast<uint64_t>(a - b) : static_cast<uint64_t>(b - a);
}

bool lasts_at(const keyframe_store* s, const keyframe* k, int64_t at) {
    // With keep 64, a keyframe of rank 3 stays while it is fewer than 512 frames away. The product
    // is 64 bits wide because the shift can reach 39.
    const int rank = rank_of(s, k->frame);
    return rank >= rank_lasting || distance(at, k->frame) < uint64_t{1} * s->keep << rank;
}

// k's room kept for the next keyframe taken; one is enough, as each added lets at most a few go.
void let_go(keyframe_store* s, keyframe&& k) {
    // With a spare already there, k's memory goes when the caller destroys it, so its bytes leave
    // held now. Otherwise they stay counted, as the spare's.
    if (!s->spare.empty()) {
        s->held -= keyframe_bytes(&k);
        return;
    }
    s->spare.push_back(std::move(k));
}

void thin(keyframe_store* s, int64_t at) {
    // The partition must be stable: the survivors stay in frame order, which the binary searches
    // rely on.
    auto lasting = std::stable_partition(s->kept.begin(), s->kept.end(),
                                         [&](const keyframe& k) { return lasts_at(s, &k, at); });
    for (auto k = lasting; k != s->kept.end(); ++k)
        let_go(s, std::move(*k));
    s->kept.erase(lasting, s->kept.end());
}

void spare_free(keyframe_store* s) {
    for (const keyframe& k : s->spare)
        s->held -= keyframe_bytes(&k);
    s->spare.clear();
}

int64_t spare_bytes(const keyframe_store* s) {
    int64_t bytes = 0;
    for (const keyframe& k : s->spare)
        bytes += keyframe_bytes(&k);
    return bytes;
}

// The keyframes kept within the budget less room for the spare, so that once the store is full
// the one let go for each one added is the room of the next: without it, each keyframe taken
// would be new memory, and its pages faulted in one by one, a frame at a time. The closer
// spacing goes first, then the keyframes furthest from at.
void hold_to_budget(keyframe_store* s, int64_t at, int64_t reserve) {
    // The spare's bytes are in held, so they come off before the comparison, or its room would be
    // counted twice.
    const auto over = [s, reserve] { return s->held - spare_bytes(s) > s->budget - reserve; };
    while (over() && s->keep > keyframes_keep_least) {
        s->keep /= 2;
        thin(s, at);
    }
    while (over() && !s->kept.empty()) {
        // Of two equally far, max_element returns the first, so the older goes: at frame 100, 90
        // goes before 110.
        auto furthest = std::max_element(s->kept.begin(), s->kept.end(),
                                         [at](const keyframe& a, const keyframe& b) {
                                             return distance(at, a.frame) < distance(at, b.frame);
                                         });
        let_go(s, std::move(*furthest));
        s->kept.erase(furthest);
    }
    // Still possible when the spare is bigger than the reserve.
    if (s->held > s->budget)
        spare_free(s);
}

}  // namespace

int32_t keyframes_stride(double take_ns, double between_ns) {
    if (between_ns <= 0)
        return 1;
    int32_t stride = 1;
    // If taking costs 1 ms and frames are 16 ms apart, strides 1, 2, 4 and 8 allow 0.16, 0.32,
    // 0.64 and 1.28 ms, so the result is 8. The cap ends the search even when the cost is still
    // above its share.
    while (stride < keyframes_stride_most && take_ns > keyframes_cost_most * stride * between_ns)
        stride *= 2;
    return stride;
}

int64_t keyframes_budget_default() {
    // Stays the answer when the file can't be opened or gives no usable figure. With 1,000,000 kB
    // available the result is 102,400,000 bytes.
    int64_t budget = keyframes_budget_most;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[128];
        long long kb = 0;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1 && kb > 0)
                budget = std::min<int64_t>(budget, static_cast<int64_t>(kb) * 1024 / 10);
        std::fclose(f);
    }
    return budget;
}

void keyframes_init(keyframe_store* s, int64_t budget, int32_t keep) {
    s->budget = budget;
    s->keep = keep;
    s->kept.clear();
    s->spare.clear();
    s->held = 0;
    s->origin = 0;
}

void keyframes_clear(keyframe_store* s, int64_t origin) {
    // One buffer may survive as the spare. The budget and a keep already halved carry over to the
    // new origin.
    for (keyframe& k : s->kept)
        let_go(s, std::move(k));
    s->kept.clear();
    s->origin = origin;
}

int64_t keyframe_bytes(const keyframe* k) {
    // Capacity rather than size, since a reused buffer may be larger than its contents. A move
    // carries the capacity along, so held gains and loses the same figure.
    return static_cast<int64_t>(sizeof(keyframe) + k->seeds.capacity() * sizeof(uint32_t) +
                                k->cells.capacity() + k->food.capacity() * sizeof(uint64_t));
}

bool keyframes_holds(const keyframe_store* s, int64_t frame) {
    const keyframe* k = keyframes_at_or_before(s, frame);
    return k != nullptr && k->frame == frame;
}

keyframe keyframes_room(keyframe_store* s) {
    if (s->spare.empty())
        return keyframe{};
    keyframe k = std::move(s->spare.back());
    s->spare.pop_back();
    // These bytes come back into held, at their new size, through keyframes_add.
    s->held -= keyframe_bytes(&k);
    return k;
}

void keyframes_add(keyframe_store* s, keyframe&& k, int64_t at) {
    auto place = std::lower_bound(s->kept.begin(), s->kept.end(), k.frame,
                                  [](const keyframe& a, int64_t f) { return a.frame < f; });
    // Measured before k is moved from, which empties its vectors. The same figure is later the
    // reserve for the next keyframe.
    const int64_t bytes = keyframe_bytes(&k);
    s->held += bytes;
    if (place != s->kept.end() && place->frame == k.frame) {
        keyframe old = std::move(*place);
        *place = std::move(k);
        let_go(s, std::move(old));
    } else {
        s->kept.insert(place, std::move(k));
    }
    thin(s, at);
    hold_to_budget(s, at, bytes);
}

const keyframe* keyframes_at_or_before(const keyframe_store* s, int64_t frame) {
    auto after = std::upper_bound(s->kept.begin(), s->kept.end(), frame,
                                  [](int64_t f, const keyframe& a) { return f < a.frame; });
    // The entry before the first later one: with 0, 8 and 12 kept, frame 10 gives 8. The pointer
    // is into kept, so it must not be used after the list changes.
    return after == s->kept.begin() ? nullptr : &*std::prev(after);
}

const keyframe* keyframes_oldest(const keyframe_store* s) {
    return s->kept.empty() ? nullptr : &s->kept.front();
}

void keyframes_drop_after(keyframe_store* s, int64_t frame) {
    while (!s->kept.empty() && s->kept.back().frame > frame) {
        let_go(s, std::move(s->kept.back()));
        s->kept.pop_back();
    }
}

void keyframe_take(const world* w, int64_t frame, keyframe* k) {
    const board* b = w->board;
    k->frame = frame;
    k->seeds.resize(static_cast<size_t>(w->workers_nb));
    for (int32_t i = 0; i < w->workers_nb; i++)
        k->seeds[static_cast<size_t>(i)] = *w->workers[i].seed;
    k->cells.resize(cell_bytes * static_cast<size_t>(b->cells_nb));
    uint8_t* at = k->cells.data();
    for (int32_t id = 0; id < b->cells_nb; id++, at += cell_bytes) {
        const cell* c = &b->cells[id];
        const int32_t fields[3] = {c->x, c->y, c->mass};
        // Nothing is masked here: the colour must fit 24 bits and the direction 7, or they would
        // spill into their neighbours.
        const uint32_t word =
            c->color | c->direction << direction_shift | (c->alive != 0 ? alive_bit : 0);
        std::memcpy(at, fields, sizeof fields);
        std::memcpy(at + sizeof fields, &word, sizeof word);
    }
    const size_t words = static_cast<size_t>(b->rows.words_per_row) * b->rows.height;
    k->food.resize(words);
    std::copy(b->rows.bits, b->rows.bits + words, k->food.begin());
}

void keyframe_restore(const keyframe* k, world* w) {
    const board* b = w->board;
    // k must come from a world of the same dimensions and cell count, as its buffers are read with
    // w's sizes.
    saved_world s;
    s.arguments = w->given;
    s.frames = k->frame;
    s.seeds = k->seeds;
    s.cells.resize(static_cast<size_t>(b->cells_nb));
    const uint8_t* at = k->cells.data();
    for (int32_t id = 0; id < b->cells_nb; id++, at += cell_bytes) {
        int32_t fields[3];
        uint32_t word;
        std::memcpy(fields, at, sizeof fields);
        std::memcpy(&word, at + sizeof fields, sizeof word);
        const int32_t mass = fields[2];
        // The id is the position in the buffer and the radius is worked out from the mass, as
        // neither is stored. A word of 0x85ff8000 gives alive, direction 5 and colour 0xff8000.
        s.cells[static_cast<size_t>(id)] = cell{id,
                                                fields[0],
                                                fields[1],
                                                word >> direction_shift & 0x7f,
                                                static_cast<uint8_t>((word & alive_bit) != 0),
                                                mass,
                                                cell_radius(mass),
                                                word & colour_mask,
                                                b->height};
    }
    // The rows hold column x of row y at bit x % 64 of word [x / 64][y]; a saved world packs a
    // column's slots 8 to a byte.
    const int64_t per_column = (static_cast<int64_t>(b->height) + 7) / 8;
    s.food.assign(static_cast<size_t>(b->width * per_column), 0);
    for (int64_t group = 0; group < b->rows.words_per_row; group++)
        for (int64_t y = 0; y < b->height; y++)
            for (uint64_t bits = k->food[static_cast<size_t>(group * b->height + y)]; bits != 0;
                 bits &= bits - 1) {
                // Each pass handles the lowest set bit, which the loop then clears. At height 450
                // a column takes 57 bytes, so x 70, y 10 comes from bit 6 of word 460 and goes to
                // bit 2 of byte 3991.
                const int64_t x = group * 64 + std::countr_zero(bits);
                s.food[static_cast<size_t>(x * per_column + y / 8)] |=
                    static_cast<uint8_t>(1u << (y % 8));
            }
    saved_world_apply(&s, w);
}

}  // namespace blobule

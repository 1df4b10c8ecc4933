#include "cell_index.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "cell.h"

namespace blobule {

namespace {

// A bucket coordinate along one side: positions off the board go to the nearest edge bucket, so
// every cell is filed and a search clamped the same way still finds it.
int64_t bucket_along(int64_t v, int32_t buckets_nb) {
    return std::clamp<int64_t>(v >> cell_index_shift, 0, buckets_nb - 1);
}

int64_t bucket_of(const cell_index* index, int32_t x, int32_t y) {
    assert(index->columns > 0 && index->rows > 0);
    return bucket_along(y, index->rows) * index->columns + bucket_along(x, index->columns);
}

// The rules of predation, with o as filed: every filed cell is alive.
bool can_eat(const cell* e, const index_entry* o, double r2) {
    const auto dx = static_cast<double>(int64_t{e->x} - o->x);
    const auto dy = static_cast<double>(int64_t{e->y} - o->y);
    // All three tests at once: which of them fails is too random for branches to guess.
    return (o->color != e->color) & (e->mass > o->mass) & (dx * dx + dy * dy <= r2);
}

int32_t bucket_victims_find(const cell_index* index, const index_bucket* bucket, const cell* e,
                            double r2, int32_t* victims) {
    const int32_t filled = bucket->filled.load(std::memory_order_relaxed);
    int32_t victims_nb = 0;
    for (int32_t i = 0; i < std::min(filled, bucket_places_nb); i++) {
        victims[victims_nb] = bucket->places[i].id;
        victims_nb += can_eat(e, &bucket->places[i], r2);
    }
    if (filled > bucket_places_nb)
        for (int32_t id = bucket->overflow.load(std::memory_order_relaxed); id >= 0;
             id = index->overflow[id].next) {
            victims[victims_nb] = id;
            victims_nb += can_eat(e, &index->overflow[id], r2);
        }
    return victims_nb;
}

// Buckets [first, last] of a row, both lines of each, fetched ahead.
void buckets_prefetch(const index_bucket* row, int64_t first, int64_t last) {
    const char* end = reinterpret_cast<const char*>(row + last + 1);
    for (const char* p = reinterpret_cast<const char*>(row + first); p < end; p += 64)
        __builtin_prefetch(p);
}

// A large disc's rows of buckets are each searched only as wide as the disc is at the row's
// nearest point to e's centre, which leaves about a fifth of its bounding square unread; a
// small disc spans too few rows to be worth a root each.
int32_t disc_victims_find(const cell_index* index, const index_bucket* buckets, const cell* e,
                          int32_t* victims) {
    const int64_t r = e->radius;
    const double r2 = static_cast<double>(e->radius) * static_cast<double>(e->radius);
    const bool narrowed = r >= 2 << cell_index_shift;
    int64_t column_first = bucket_along(e->x - r, index->columns);
    int64_t column_last = bucket_along(e->x + r, index->columns);
    const int64_t row_first = bucket_along(e->y - r, index->rows);
    const int64_t row_last = bucket_along(e->y + r, index->rows);
    // The columns of a row: narrowed, as wide as the disc at the row's nearest point to e.
    auto row_columns = [&](int64_t row, int64_t* first, int64_t* last) {
        if (!narrowed)
            return;
        // The edge rows also hold the cells beyond the board's edge.
        const int64_t top = row == 0 ? INT64_MIN : row << cell_index_shift;
        const int64_t bottom =
            row == index->rows - 1 ? INT64_MAX : ((row + 1) << cell_index_shift) - 1;
        const int64_t dy = e->y < top ? top - e->y : e->y > bottom ? e->y - bottom : 0;
        const int64_t reach = disc_half_width(r, std::min(dy, r));
        *first = bucket_along(e->x - reach, index->columns);
        *last = bucket_along(e->x + reach, index->columns);
    };
    row_columns(row_first, &column_first, &column_last);
    buckets_prefetch(&buckets[row_first * index->columns], column_first, column_last);
    int32_t victims_nb = 0;
    for (int64_t row = row_first; row <= row_last; row++) {
        const int64_t first = column_first, last = column_last;
        // The buckets were filed by other cores: the next row is fetched while this one is read.
        if (row < row_last) {
            row_columns(row + 1, &column_first, &column_last);
            buckets_prefetch(&buckets[(row + 1) * index->columns], column_first, column_last);
        }
        for (int64_t column = first; column <= last; column++)
            victims_nb += bucket_victims_find(index, &buckets[row * index->columns + column], e, r2,
                                              victims + victims_nb);
    }
    return victims_nb;
}

void cell_file(cell_index* index, index_bucket* bucket, const cell* c) {
    const index_entry entry{c->x, c->y, c->mass, c->color, c->id, -1};
    const int32_t place = bucket->filled.fetch_add(1, std::memory_order_relaxed);
    if (place < bucket_places_nb) {
        bucket->places[place] = entry;
        return;
    }
    index_entry* overflow = &index->overflow[c->id];
    *overflow = entry;
    overflow->next = bucket->overflow.load(std::memory_order_relaxed);
    while (
        !bucket->overflow.compare_exchange_weak(overflow->next, c->id, std::memory_order_relaxed)) {
    }
}

int32_t buckets_across(int32_t pixels) {
    return static_cast<int32_t>((static_cast<int64_t>(pixels) + (1 << cell_index_shift) - 1) >>
                                cell_index_shift);
}

}  // namespace

cell_index* cell_index_alloc(int32_t width, int32_t height, int32_t cells_nb) {
    auto* index = new (std::nothrow) cell_index{};
    if (index == nullptr)
        return nullptr;
    index->columns = buckets_across(width);
    index->rows = buckets_across(height);
    const int64_t buckets_nb = static_cast<int64_t>(index->columns) * index->rows;
    index->buckets[0] = new (std::nothrow) index_bucket[buckets_nb];
    index->buckets[1] = new (std::nothrow) index_bucket[buckets_nb];
    index->overflow = new (std::nothrow) index_entry[cells_nb];
    if (index->buckets[0] == nullptr || index->buckets[1] == nullptr ||
        index->overflow == nullptr) {
        cell_index_free(index);
        return nullptr;
    }
    for (index_bucket* buckets : index->buckets)
        for (int64_t i = 0; i < buckets_nb; i++) {
            buckets[i].filled.store(0, std::memory_order_relaxed);
            buckets[i].overflow.store(-1, std::memory_order_relaxed);
        }
    index->parity = 0;
    return index;
}

void cell_index_free(cell_index* index) {
    delete[] index->buckets[0];
    delete[] index->buckets[1];
    delete[] index->overflow;
    delete index;
}

void cell_index_turn(cell_index* index) {
    index->parity ^= 1;
}

void cell_index_file(cell_index* index, const cell* c) {
    index_bucket* buckets = index->buckets[index->parity];
    cell_file(index, &buckets[bucket_of(index, c->x, c->y)], c);
}

void cell_index_file_ahead(const cell_index* index, const cell* c) {
    const index_bucket* bucket = &index->buckets[index->parity][bucket_of(index, c->x, c->y)];
    __builtin_prefetch(bucket, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(bucket) + 64, 1);
}

int32_t cell_index_victims(const cell_index* index, const cell* e, int32_t* victims) {
    return disc_victims_find(index, index->buckets[index->parity], e, victims);
}

void cell_index_mass_fix(cell_index* index, const cell* c) {
    index_bucket* bucket = &index->buckets[index->parity][bucket_of(index, c->x, c->y)];
    const int32_t filled = bucket->filled.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < std::min(filled, bucket_places_nb); i++)
        if (bucket->places[i].id == c->id) {
            bucket->places[i].mass = c->mass;
            return;
        }
    for (int32_t id = bucket->overflow.load(std::memory_order_relaxed); id >= 0;
         id = index->overflow[id].next)
        if (id == c->id) {
            index->overflow[id].mass = c->mass;
            return;
        }
    assert(false && "a live cell is filed where it stands");
}

namespace {

// Cell id's entry in bucket: in one of its places, or in its overflow list after the entry of
// *prev (-1 for the list's head).
index_entry* bucket_entry_find(cell_index* index, index_bucket* bucket, int32_t id, bool* listed,
                               int32_t* prev) {
    const int32_t filled = bucket->filled.load(std::memory_order_relaxed);
    *listed = false;
    for (int32_t i = 0; i < std::min(filled, bucket_places_nb); i++)
        if (bucket->places[i].id == id)
            return &bucket->places[i];
    *listed = true;
    *prev = -1;
    for (int32_t at = bucket->overflow.load(std::memory_order_relaxed); at >= 0;
         *prev = at, at = index->overflow[at].next)
        if (at == id)
            return &index->overflow[id];
    assert(false && "a filed cell is in its bucket");
    return nullptr;
}

// Cell id's entry taken out of bucket: a place it leaves takes the bucket's last entry, or the
// head of its overflow list.
void bucket_entry_drop(cell_index* index, index_bucket* bucket, int32_t id) {
    bool listed;
    int32_t prev;
    index_entry* entry = bucket_entry_find(index, bucket, id, &listed, &prev);
    const int32_t filled = bucket->filled.load(std::memory_order_relaxed);
    if (listed && prev >= 0) {
        index->overflow[prev].next = entry->next;
    } else if (listed) {
        bucket->overflow.store(entry->next, std::memory_order_relaxed);
    } else if (filled > bucket_places_nb) {
        const int32_t head = bucket->overflow.load(std::memory_order_relaxed);
        *entry = index->overflow[head];
        bucket->overflow.store(index->overflow[head].next, std::memory_order_relaxed);
    } else {
        *entry = bucket->places[filled - 1];
    }
    bucket->filled.store(filled - 1, std::memory_order_relaxed);
}

}  // namespace

void cell_index_refile_one(cell_index* index, const filed_at* was, const cell* c) {
    index_bucket* buckets = index->buckets[index->parity];
    index_bucket* bucket = was->alive ? &buckets[bucket_of(index, was->x, was->y)] : nullptr;
    if (c->alive && bucket == &buckets[bucket_of(index, c->x, c->y)]) {
        bool listed;
        int32_t prev;
        index_entry* entry = bucket_entry_find(index, bucket, c->id, &listed, &prev);
        *entry = index_entry{c->x, c->y, c->mass, c->color, c->id, entry->next};
        return;
    }
    if (bucket != nullptr)
        bucket_entry_drop(index, bucket, was->id);
    if (c->alive)
        cell_index_file(index, c);
}

void cell_index_clear_share(cell_index* index, int32_t share, int32_t shares_nb) {
    index_bucket* buckets = index->buckets[index->parity ^ 1];
    const int64_t buckets_nb = static_cast<int64_t>(index->columns) * index->rows;
    const int64_t first = buckets_nb * share / shares_nb;
    const int64_t last = buckets_nb * (share + 1) / shares_nb;
    for (int64_t b = first; b < last; b++) {
        buckets[b].filled.store(0, std::memory_order_relaxed);
        buckets[b].overflow.store(-1, std::memory_order_relaxed);
    }
}

namespace {

constexpr std::align_val_t scratch_align{64};

}  // namespace

victims_scratch* victims_scratch_alloc(int32_t cells_nb) {
    auto* v = new (std::nothrow) victims_scratch{};
    if (v == nullptr)
        return nullptr;
    v->ids = new (scratch_align, std::nothrow) int32_t[cells_nb];
    v->seen = new (scratch_align, std::nothrow) uint64_t[victims_seen_words(cells_nb)]();
    if (v->ids == nullptr || v->seen == nullptr) {
        victims_scratch_free(v);
        return nullptr;
    }
    return v;
}

void victims_scratch_free(victims_scratch* v) {
    ::operator delete[](v->ids, scratch_align);
    ::operator delete[](v->seen, scratch_align);
    delete v;
}

}  // namespace blobule

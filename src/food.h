// The food grid and what is kept beside it so that feeding and drawing read only where food may
// be. The team threads read slots during phase 1 all at once, while one thread at a time clears
// and fills them (share_log.h); every slot access is atomic, and only these accessors touch the
// grid.
//
// Beside the grid:
// - the summary, a bit per 8-slot word of a column: set whenever a slot of the word is filled
//   (phase 1), cleared in phase 2 by the worker that owns the column when it finds
//   the word empty. Feeding reads only the words whose bit is set. A column's bits lie together.
// - the rows, a bit per slot, 64 columns to a word: remade in phase 2, each worker for its own
//   columns, while the grid stands still; the display reads it to draw the food. The words of
//   one 64-column group lie together, row after row, so that workers refreshing neighbouring
//   groups do not write the same lines, and a band of rows reads a line per group.
// Both are refreshed by food_refresh, which only phase 2 and set-up call.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace blobule {

struct board;

// Food slots are shared by every worker at once, so they are only ever touched atomically.
using food_slot = std::atomic<uint8_t>;
static_assert(sizeof(food_slot) == 1 && food_slot::is_always_lock_free);
static_assert(std::endian::native == std::endian::little, "slot y + k is byte k of a word");

struct food_summary {
    int32_t words_per_column;      // summary words of one column
    std::atomic<uint64_t>* words;  // [x][y / 512], bit y / 8 % 64
};

struct food_rows {
    int32_t words_per_row;  // 64-slot words of one row
    int32_t height;
    uint64_t* bits;  // [x / 64][y], bit x % 64
};

// The word of row y holding columns 64 * group .. 64 * group + 63.
inline const uint64_t* food_rows_word(const food_rows* rows, int64_t group, int64_t y) {
    return rows->bits + group * rows->height + y;
}

// A food column holds its height rounded up to whole 8-slot words, the extra slots always
// empty, so that a column can be read a word at a time.
inline int64_t food_column_slots(int32_t height) {
    return (static_cast<int64_t>(height) + 7) / 8 * 8;
}

// The summary and the rows of a board whose grid is allocated; false if memory is short.
bool food_extras_alloc(board* b);
void food_extras_free(board* b);

uint8_t food_load(const board* b, int32_t x, int32_t y);
void food_store(board* b, int32_t x, int32_t y, uint8_t value);
// Feeding's clear of a full slot it has read, not read again: one atomic store.
void food_clear(board* b, int64_t x, int64_t y);

// The summary word holding the bit of the slot word at row word_y of column x.
std::atomic<uint64_t>* food_summary_word(const board* b, int64_t x, int64_t word_y);

// Slots word_y .. word_y + 7 of a column in one atomic load, slot word_y + k in byte k. word_y
// is a multiple of 8: the column's words are whole and aligned.
inline uint64_t food_word_load(const food_slot* column, int64_t word_y) {
    return __atomic_load_n(reinterpret_cast<const uint64_t*>(column + word_y), __ATOMIC_RELAXED);
}

// The full slots of a word of 8 as 8 bits: bit k is set where slot word_y + k holds food.
inline uint64_t food_word_full(uint64_t word) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
    const uint64_t high = (((word & low7) + low7) | word) & ~low7;  // the top bit of each byte
    return (high >> 7) * 0x0102040810204080 >> 56;
}

// The summary and the rows of the columns of share k of shares_nb (whole 64-column groups), made
// exact for the grid as it stands; the number of full slots in them. Only while no slot changes.
int64_t food_refresh(board* b, int32_t share, int32_t shares_nb);

}  // namespace blobule

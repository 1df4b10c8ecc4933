/*
 * Allocates the summary and the rows, and changes them together with the grid. food_store marks
 * the slot's word in the summary, while food_clear leaves the mark, so a set bit may name an empty
 * word but a full slot does not lack its bit. food_refresh then drops the stale marks and remakes
 * the row bits from the words still marked, so the rows are exact only until a slot next changes.
 */
#include "food.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "init.h"

namespace blobule {

bool food_extras_alloc(board* b) {
    food_summary* summary = &b->summary;
    // A height of 1000 gives 125 slot words, so 2 summary words.
    summary->words_per_column = static_cast<int32_t>((food_column_slots(b->height) / 8 + 63) / 64);
    const int64_t summary_nb = static_cast<int64_t>(b->width) * summary->words_per_column;
    summary->words = new (std::nothrow) std::atomic<uint64_t>[summary_nb];
    food_rows* rows = &b->rows;
    rows->words_per_row = static_cast<int32_t>((static_cast<int64_t>(b->width) + 63) / 64);
    rows->height = b->height;
    rows->bits =
        new (std::nothrow) uint64_t[static_cast<int64_t>(b->height) * rows->words_per_row]();
    // Whichever array was obtained stays in the board for food_extras_free, where delete[] passes
    // over a null.
    if (summary->words == nullptr || rows->bits == nullptr)
        return false;
    for (int64_t i = 0; i < summary_nb; i++)
        summary->words[i].store(0, std::memory_order_relaxed);
    return true;
}

void food_extras_free(board* b) {
    delete[] b->summary.words;
    delete[] b->rows.bits;
}

uint8_t food_load(const board* b, int32_t x, int32_t y) {
    return b->foods[x][y].load(std::memory_order_relaxed);
}

std::atomic<uint64_t>* food_summary_word(const board* b, int64_t x, int64_t word_y) {
    assert(x >= 0 && x < b->width && word_y >= 0 && word_y < food_column_slots(b->height));
    // word_y is a slot's row, not a word's index: row 1000 falls in summary word 1, at bit 1000 /
    // 8 % 64 = 61.
    return &b->summary.words[x * b->summary.words_per_column + word_y / 512];
}

void food_store(board* b, int32_t x, int32_t y, uint8_t value) {
    b->foods[x][y].store(value, std::memory_order_relaxed);
    if (value != 0) {
        // One thread at a time fills (share_log.h): a plain load and store, where a locked or
        // would first wait for every store before it.
        std::atomic<uint64_t>* word = food_summary_word(b, x, y);
        word->store(word->load(std::memory_order_relaxed) | uint64_t{1} << y / 8 % 64,
                    std::memory_order_relaxed);
    }
}

void food_clear(board* b, int64_t x, int64_t y) {
    // The summary bit stays, since the other seven slots of the word may still be full.
    b->foods[x][y].store(0, std::memory_order_relaxed);
}

namespace {

// Column x into the rows, through the words its summary names; the summary loses the bits of
// the words found empty. The number of full slots.
int64_t column_refresh(board* b, int64_t x) {
    const food_slot* column = b->foods[x];
    // One share owns the whole 64-column group, so these words need no atomic access.
    uint64_t* bits = b->rows.bits + x / 64 * b->rows.height;
    const uint64_t bit = uint64_t{1} << x % 64;
    int64_t full_nb = 0;
    for (int64_t i = 0; i < b->summary.words_per_column; i++) {
        std::atomic<uint64_t>* summary = food_summary_word(b, x, 512 * i);
        uint64_t words = summary->load(std::memory_order_relaxed);
        // Walks a copy, lowest bit first, so that clearing bits in words does not disturb the
        // loop.
        for (uint64_t left = words; left != 0; left &= left - 1) {
            const int k = std::countr_zero(left);
            const int64_t word_y = 8 * (64 * i + k);
            const uint64_t full = food_word_full(food_word_load(column, word_y));
            if (full == 0)
                words &= ~(uint64_t{1} << k);
            full_nb += std::popcount(full);
            // The extra slots past the height are empty, so the index stays within the group's
            // rows.
            for (uint64_t rows = full; rows != 0; rows &= rows - 1)
                bits[word_y + std::countr_zero(rows)] |= bit;
        }
        summary->store(words, std::memory_order_relaxed);
    }
    return full_nb;
}

}  // namespace

int64_t food_refresh(board* b, int32_t share, int32_t shares_nb) {
    const int64_t groups_nb = b->rows.words_per_row;
    // Ten groups in 3 shares split as 0 to 2, 3 to 5 and 6 to 9: no gap and no overlap. With more
    // shares than groups, some get none.
    const int64_t group_first = groups_nb * share / shares_nb;
    const int64_t group_last = groups_nb * (share + 1) / shares_nb;
    if (group_first == group_last)
        return 0;
    // The share's words are cleared first, then set from the grid.
    std::fill(b->rows.bits + group_first * b->height, b->rows.bits + group_last * b->height, 0);
    // The last group may be partly filled: its columns end at the width.
    const int64_t x_last = std::min<int64_t>(64 * group_last, b->width);
    int64_t full_nb = 0;
    for (int64_t x = 64 * group_first; x < x_last; x++)
        full_nb += column_refresh(b, x);
    return full_nb;
}

}  // namespace blobule

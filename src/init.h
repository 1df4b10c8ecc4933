// The world of a run: the board with its food grid and cells, one record per worker thread and
// the synchronisation record, built once before any thread starts and released once after all
// of them are joined.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace blobule {

struct queue;

struct cell {
    int32_t id;
    int32_t x;
    int32_t y;
    uint32_t direction;  // 0 up, clockwise to 7 up-left; 8 is no heading
    uint8_t alive;
    int32_t mass;
    int32_t radius;  // always cell_radius(mass)
    uint32_t color;  // 0x00RRGGBB
    int32_t mass_cap;
};

// Food slots are shared by every worker at once, so they are only ever touched atomically.
using food_slot = std::atomic<uint8_t>;
static_assert(sizeof(food_slot) == 1 && food_slot::is_always_lock_free);

// A live cell as phase 2 needs it, copied at the end of phase 1: phase 2 then reads small
// records lying together rather than the whole cells.
struct index_entry {
    int32_t x;
    int32_t y;
    int32_t mass;
    uint32_t color;
    int32_t id;
    int32_t next;  // in the overflow list: the next cell id of the same bucket, or -1
};

// A square of the board and the live cells whose centres lie in it: the first few in place, so
// that a search reads them in one go, and any more in a list linked through the overflow
// entries. filled may count past the places: it is how many cells were filed.
inline constexpr int32_t bucket_places_nb = 5;
struct index_bucket {
    std::atomic<int32_t> filled;
    std::atomic<int32_t> overflow;  // the first cell id that found no place, or -1
    index_entry places[bucket_places_nb];
};

// Where the live cells' centres lie, so that phase 2 looks only at cells near an eater. Workers
// fill it at the end of phase 1, each with its own cells, claiming places atomically. There are
// two sets of buckets, for alternate frames, so that one set can be emptied during phase 2 while
// the other is being searched.
struct cell_index {
    int32_t columns;
    int32_t rows;
    index_bucket* buckets[2];
    index_entry* overflow;  // per cell id, for cells that found no place in their bucket
};

inline constexpr int32_t cell_index_shift = 5;  // buckets of 32 x 32 pixels

// What board_draw needs from one frame to the next, so that drawing allocates nothing.
struct draw_scratch {
    int32_t band_height;  // rows drawn together while they stay in cache
    int32_t bands_nb;
    int32_t* band_first;    // bands_nb + 1 offsets into by_band
    int32_t* by_band;       // live cells on the board, by first band, then id
    int32_t* active;        // cells reaching the current band, by id
    int32_t* merged;        // the next band's active cells, being merged
    int32_t* half_width;    // per cell id: its disc's half width at the row drawn last
    int32_t words_per_row;  // 64-pixel words in a row of bits
    uint64_t* food_bits;    // a bit per full slot, row by row; all clear between frames
    uint64_t* covered;      // per band row, a bit per pixel already drawn by a disc
    int64_t food_nb;        // full slots of the grid, counted by the last board_draw
};

// Which 8-slot words of the food grid may hold food: a bit per word, set whenever one of its
// slots is filled and cleared only when a look at the word found it empty. Feeding and drawing
// read only the words whose bit is set, and a column's bits lie together.
struct food_summary {
    int32_t words_per_column;      // summary words of one column
    std::atomic<uint64_t>* words;  // [x][y / 512], bit y / 8 % 64
};

struct board {
    int32_t width;
    int32_t height;
    food_slot** foods;  // foods[x][y]: column-major, one column of height slots per x
    int32_t cells_nb;
    cell* cells;  // cells[i].id == i
    cell_index* index;
    draw_scratch* draw;
    food_summary summary;
};

// A food column holds its height rounded up to whole 8-slot words, the extra slots always
// empty, so that a column can be scanned a word at a time.
inline int64_t food_column_slots(int32_t height) {
    return (static_cast<int64_t>(height) + 7) / 8 * 8;
}

struct sync {
    pthread_mutex_t food_mutex;
    sem_t sem_escape;
    pthread_barrier_t workers_barrier;
    pthread_barrier_t display_barrier;
    std::atomic<uint8_t> escape_pressed;
    uint8_t stop;  // ordered by display_barrier, so it needs no atomic access
};

// What one worker's phase 1 did in the current frame, for the statistics of a run. Each worker
// writes only its own, and the display side reads them all while the workers wait.
struct worker_counts {
    int64_t resurrected;
    int64_t food_eaten;    // slot clearings: two workers clearing one slot count two
    int64_t food_spawned;  // slots filled by food_spawn
};

struct worker {
    int32_t workers_nb;
    double period_us;
    struct board* board;
    struct sync* sync;
    uint32_t* seed;
    int32_t* assigned_cells;  // ids i, i + workers_nb, ... ascending
    int32_t assigned_nb;
    double prob_change_dir;
    double prob_resurrection;
    double prob_new_food;
    struct queue* queue;
    int32_t number;        // this worker's index in the workers array
    uint8_t index_parity;  // which set of the cell index's buckets this frame uses
    int32_t* victims;      // room for one eater's victims, cells_nb ids
    worker_counts counts;
};

inline uint8_t food_load(const board* b, int32_t x, int32_t y) {
    return b->foods[x][y].load(std::memory_order_relaxed);
}

// The summary word holding the bit of the slot word at row word_y of column x.
inline std::atomic<uint64_t>* food_summary_word(const board* b, int64_t x, int64_t word_y) {
    return &b->summary.words[x * b->summary.words_per_column + word_y / 512];
}

inline void food_store(board* b, int32_t x, int32_t y, uint8_t value) {
    b->foods[x][y].store(value, std::memory_order_relaxed);
    if (value != 0)
        food_summary_word(b, x, y)->fetch_or(uint64_t{1} << y / 8 % 64, std::memory_order_relaxed);
}

board* board_alloc(int32_t width, int32_t height, int32_t cells_nb);
board* board_init(int32_t width, int32_t height, int32_t cells_nb, uint32_t* seed,
                  double initial_food);
sync* sync_init(int32_t workers_nb);

// A worker's first generator state: the set-up state plus its index, modulo the largest draw.
uint32_t worker_seed_value(uint32_t setup_state, int32_t index);

worker* workers_init(int32_t workers_nb, int32_t width, int32_t height, uint32_t* seed,
                     int32_t freq, int32_t cells_nb, double initial_food, double prob_change_dir,
                     double prob_resurrection, double prob_new_food);
void workers_free(worker* workers);

}  // namespace blobule

#include "init.h"

#include <algorithm>
#include <new>

#include "cell.h"
#include "fatal.h"
#include "queue.h"

namespace blobule {

namespace {

int32_t buckets_across(int32_t pixels) {
    return static_cast<int32_t>((static_cast<int64_t>(pixels) + (1 << cell_index_shift) - 1) >>
                                cell_index_shift);
}

void food_summary_alloc(board* board) {
    food_summary* summary = &board->summary;
    summary->words_per_column =
        static_cast<int32_t>((food_column_slots(board->height) / 8 + 63) / 64);
    const int64_t words_nb = static_cast<int64_t>(board->width) * summary->words_per_column;
    summary->words = new (std::nothrow) std::atomic<uint64_t>[words_nb];
    FATAL_UNLESS("init", "board_alloc", board->summary.words != NULL);
    for (int64_t i = 0; i < words_nb; i++)
        summary->words[i].store(0, std::memory_order_relaxed);
}

void cell_index_alloc(board* board) {
    board->index = new (std::nothrow) cell_index;
    FATAL_UNLESS("init", "board_alloc", board->index != NULL);
    cell_index* index = board->index;
    index->columns = buckets_across(board->width);
    index->rows = buckets_across(board->height);
    const int64_t buckets_nb = static_cast<int64_t>(index->columns) * index->rows;
    index->buckets[0] = new (std::nothrow) index_bucket[buckets_nb];
    FATAL_UNLESS("init", "board_alloc", index->buckets[0] != NULL);
    index->buckets[1] = new (std::nothrow) index_bucket[buckets_nb];
    FATAL_UNLESS("init", "board_alloc", index->buckets[1] != NULL);
    for (index_bucket* buckets : index->buckets)
        for (int64_t i = 0; i < buckets_nb; i++) {
            buckets[i].filled.store(0, std::memory_order_relaxed);
            buckets[i].overflow.store(-1, std::memory_order_relaxed);
        }
    index->overflow = new (std::nothrow) index_entry[board->cells_nb];
    FATAL_UNLESS("init", "board_alloc", index->overflow != NULL);
}

// Bands of at most 128 KiB of pixels, or 8 rows for wider boards: a band's discs, background and
// food are then all drawn while its pixels stay in cache.
int32_t band_height(int32_t width) {
    int32_t rows = 256;
    while (rows > 8 && static_cast<int64_t>(width) * 4 * rows > (int64_t{1} << 17))
        rows /= 2;
    return rows;
}

void draw_scratch_alloc(board* board) {
    board->draw = new (std::nothrow) draw_scratch;
    FATAL_UNLESS("init", "board_alloc", board->draw != NULL);
    draw_scratch* draw = board->draw;
    draw->band_height = band_height(board->width);
    draw->bands_nb = static_cast<int32_t>(
        (static_cast<int64_t>(board->height) + draw->band_height - 1) / draw->band_height);
    draw->band_first = new (std::nothrow) int32_t[draw->bands_nb + int64_t{1}];
    FATAL_UNLESS("init", "board_alloc", draw->band_first != NULL);
    draw->by_band = new (std::nothrow) int32_t[board->cells_nb];
    FATAL_UNLESS("init", "board_alloc", draw->by_band != NULL);
    draw->active = new (std::nothrow) int32_t[board->cells_nb];
    FATAL_UNLESS("init", "board_alloc", draw->active != NULL);
    draw->merged = new (std::nothrow) int32_t[board->cells_nb];
    FATAL_UNLESS("init", "board_alloc", draw->merged != NULL);
    draw->half_width = new (std::nothrow) int32_t[board->cells_nb];
    FATAL_UNLESS("init", "board_alloc", draw->half_width != NULL);
    draw->words_per_row = static_cast<int32_t>((static_cast<int64_t>(board->width) + 63) / 64);
    draw->food_bits =
        new (std::nothrow) uint64_t[static_cast<int64_t>(board->height) * draw->words_per_row]();
    FATAL_UNLESS("init", "board_alloc", draw->food_bits != NULL);
    draw->covered =
        new (std::nothrow) uint64_t[static_cast<int64_t>(draw->band_height) * draw->words_per_row];
    FATAL_UNLESS("init", "board_alloc", draw->covered != NULL);
    draw->food_nb = 0;
}

void cell_index_free(cell_index* index) {
    delete[] index->buckets[0];
    delete[] index->buckets[1];
    delete[] index->overflow;
    delete index;
}

void draw_scratch_free(draw_scratch* draw) {
    delete[] draw->band_first;
    delete[] draw->by_band;
    delete[] draw->active;
    delete[] draw->merged;
    delete[] draw->half_width;
    delete[] draw->food_bits;
    delete[] draw->covered;
    delete draw;
}

}  // namespace

board* board_alloc(int32_t width, int32_t height, int32_t cells_nb) {
    struct board* board = new (std::nothrow) struct board;
    FATAL_UNLESS("init", "board_alloc", board != NULL);
    board->width = width;
    board->height = height;
    board->foods = new (std::nothrow) food_slot*[width];
    FATAL_UNLESS("init", "board_alloc", board->foods != NULL);
    for (int32_t i = 0; i < width; i++) {
        board->foods[i] = new (std::nothrow) food_slot[food_column_slots(height)];
        FATAL_UNLESS("init", "board_alloc", board->foods[i] != NULL);
        for (int64_t y = height; y < food_column_slots(height); y++)
            board->foods[i][y].store(0, std::memory_order_relaxed);
    }
    food_summary_alloc(board);
    board->cells_nb = cells_nb;
    board->cells = new (std::nothrow) cell[cells_nb];
    FATAL_UNLESS("init", "board_alloc", board->cells != NULL);
    cell_index_alloc(board);
    draw_scratch_alloc(board);
    return board;
}

board* board_init(int32_t width, int32_t height, int32_t cells_nb, uint32_t* seed,
                  double initial_food) {
    struct board* board = board_alloc(width, height, cells_nb);
    // One draw per slot, in grid order, whatever initial_food is: the cells that follow depend
    // on the seed alone.
    for (int32_t x = 0; x < width; x++)
        for (int32_t y = 0; y < height; y++)
            food_store(board, x, y, rand_chance(initial_food, seed) ? 1 : 0);
    for (int32_t id = 0; id < cells_nb; id++)
        cell_spawn(&board->cells[id], id, width, height, seed);
    return board;
}

sync* sync_init(int32_t workers_nb) {
    struct sync* sync = new (std::nothrow) struct sync;
    FATAL_UNLESS("init", "sync_init", sync != NULL);
    pthread_mutex_init(&sync->food_mutex, nullptr);
    FATAL_UNLESS("init", "sync_init", sem_init(&(sync->sem_escape), 0, 0) == 0);
    FATAL_UNLESS("init", "sync_init",
                 pthread_barrier_init(&(sync->workers_barrier), NULL, workers_nb) == 0);
    FATAL_UNLESS("init", "sync_init",
                 pthread_barrier_init(&(sync->display_barrier), NULL, workers_nb + 1) == 0);
    sync->escape_pressed.store(0, std::memory_order_relaxed);
    sync->stop = 0;
    return sync;
}

uint32_t worker_seed_value(uint32_t setup_state, int32_t index) {
    return (setup_state + static_cast<uint32_t>(index)) % 2147483647u;
}

namespace {

// Cells are dealt out in turn, so the first cells_nb % workers_nb workers hold one more.
int32_t worker_share(int32_t cells_nb, int32_t workers_nb, int32_t index) {
    return cells_nb / workers_nb + (index < cells_nb % workers_nb ? 1 : 0);
}

}  // namespace

worker* workers_init(int32_t workers_nb, int32_t width, int32_t height, uint32_t* seed,
                     int32_t freq, int32_t cells_nb, double initial_food, double prob_change_dir,
                     double prob_resurrection, double prob_new_food) {
    worker* workers = new (std::nothrow) worker[workers_nb];
    FATAL_UNLESS("init", "workers_init", workers != NULL);
    struct board* board = board_init(width, height, cells_nb, seed, initial_food);
    struct sync* sync = sync_init(workers_nb);
    struct queue* queue = new (std::nothrow) struct queue;
    FATAL_UNLESS("init", "workers_init", queue != NULL);
    queue_init(queue);

    for (int32_t i = 0; i < workers_nb; i++) {
        worker* w = &workers[i];
        w->workers_nb = workers_nb;
        w->board = board;
        w->seed = new (std::nothrow) uint32_t(worker_seed_value(*seed, i));
        FATAL_UNLESS("init", "workers_init", workers[i].seed != NULL);
        w->period_us = (1.0 / static_cast<double>(freq)) * 1000000.0;
        w->sync = sync;
        w->queue = queue;
        w->prob_change_dir = prob_change_dir;
        w->prob_resurrection = prob_resurrection;
        w->prob_new_food = prob_new_food;
        w->assigned_nb = worker_share(cells_nb, workers_nb, i);
        w->assigned_cells = new (std::nothrow) int32_t[w->assigned_nb];
        FATAL_UNLESS("init", "workers_init", workers[i].assigned_cells != NULL);
        for (int32_t j = 0; j < w->assigned_nb; j++)
            w->assigned_cells[j] = i + j * workers_nb;
        w->number = i;
        w->index_parity = 0;
        w->victims = new (std::nothrow) int32_t[cells_nb];
        FATAL_UNLESS("init", "workers_init", workers[i].victims != NULL);
        w->counts = worker_counts{0, 0, 0};
    }
    return workers;
}

void workers_free(worker* workers) {
    struct board* board = workers[0].board;
    struct sync* sync = workers[0].sync;
    const int32_t workers_nb = workers[0].workers_nb;
    delete[] board->cells;
    for (int32_t x = 0; x < board->width; x++)
        delete[] board->foods[x];
    delete[] board->foods;
    delete[] board->summary.words;
    cell_index_free(board->index);
    draw_scratch_free(board->draw);
    delete board;
    for (int32_t i = 0; i < workers_nb; i++)
        delete[] workers[i].assigned_cells;
    for (int32_t i = 0; i < workers_nb; i++)
        delete workers[i].seed;
    for (int32_t i = 0; i < workers_nb; i++)
        delete[] workers[i].victims;
    queue_free(workers[0].queue);
    pthread_mutex_destroy(&sync->food_mutex);
    pthread_barrier_destroy(&sync->workers_barrier);
    pthread_barrier_destroy(&sync->display_barrier);
    sem_destroy(&sync->sem_escape);
    delete sync;
    delete[] workers;
}

}  // namespace blobule

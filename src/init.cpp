#include "init.h"

#include <algorithm>
#include <new>

#include "apply.h"
#include "cell.h"
#include "cell_index.h"
#include "display.h"
#include "fatal.h"
#include "frame.h"
#include "queue.h"
#include "simulation.h"

namespace blobule {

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
    FATAL_UNLESS("init", "board_alloc", food_extras_alloc(board));
    board->cells_nb = cells_nb;
    board->cells = new (std::nothrow) cell[cells_nb];
    FATAL_UNLESS("init", "board_alloc", board->cells != NULL);
    board->index = cell_index_alloc(width, height, cells_nb);
    FATAL_UNLESS("init", "board_alloc", board->index != NULL);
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
    food_refresh(board, 0, 1);
    return board;
}

sync* sync_init(int32_t workers_nb) {
    struct sync* sync = new (std::nothrow) struct sync;
    FATAL_UNLESS("init", "sync_init", sync != NULL);
    pthread_mutex_init(&sync->food_mutex, nullptr);
    FATAL_UNLESS("init", "sync_init", sem_init(&(sync->sem_escape), 0, 0) == 0);
    // The barriers spin before they sleep; they keep the diagnostics of the plain barriers.
    if (barrier_init(&sync->workers_barrier, workers_nb) != 0)
        fatal_check_failed("init", "sync_init",
                           "pthread_barrier_init(&(sync->workers_barrier), NULL, workers_nb) == 0");
    if (barrier_init(&sync->display_barrier, static_cast<int32_t>(int64_t{workers_nb} + 1)) != 0)
        fatal_check_failed(
            "init", "sync_init",
            "pthread_barrier_init(&(sync->display_barrier), NULL, workers_nb + 1) == 0");
    sync->escape_pressed.store(0, std::memory_order_relaxed);
    sync->stop = 0;
    sync->paced.store(0, std::memory_order_relaxed);
    sync->crowded_until_ns.store(0, std::memory_order_relaxed);
    sync->runners_nb = workers_nb;
    sync->display_works = 0;
    sync->phases_seen = 0;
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
    // One pool a thread of the frame: the workers', and the display thread's for phase 2.
    FATAL_UNLESS("init", "workers_init", queue_pools_init(queue, workers_nb + 1));
    frame_threads_plan(sync, workers_nb, false);
    const int32_t threads_nb = sync->runners_nb + (sync->display_works ? 0 : 1);
    draw_crew* crew = draw_crew_alloc(board, draw_members_nb(board, threads_nb));
    FATAL_UNLESS("init", "workers_init", crew != NULL);
    eater_table* eaters = eater_table_alloc(workers_nb, cells_nb);
    FATAL_UNLESS("init", "workers_init", eaters != NULL);
    apply_crew* apply = apply_crew_alloc(cells_nb, crew->members_nb);
    FATAL_UNLESS("init", "workers_init", apply != NULL);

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
        w->victims = victims_scratch_alloc(cells_nb);
        FATAL_UNLESS("init", "workers_init", workers[i].victims != NULL);
        w->events = &queue->pools[i];
        w->crew = crew;
        w->eaters = eaters;
        w->apply = apply;
        w->clock = new (std::nothrow) frame_clock{};
        FATAL_UNLESS("init", "workers_init", workers[i].clock != NULL);
        w->food_nb = 0;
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
    food_extras_free(board);
    cell_index_free(board->index);
    delete board;
    for (int32_t i = 0; i < workers_nb; i++)
        delete[] workers[i].assigned_cells;
    for (int32_t i = 0; i < workers_nb; i++)
        delete workers[i].seed;
    for (int32_t i = 0; i < workers_nb; i++) {
        victims_scratch_free(workers[i].victims);
        delete workers[i].clock;
    }
    draw_crew_free(workers[0].crew);
    eater_table_free(workers[0].eaters);
    apply_crew_free(workers[0].apply);
    queue_free(workers[0].queue);
    pthread_mutex_destroy(&sync->food_mutex);
    barrier_destroy(&sync->workers_barrier);
    barrier_destroy(&sync->display_barrier);
    sem_destroy(&sync->sem_escape);
    delete sync;
    delete[] workers;
}

}  // namespace blobule

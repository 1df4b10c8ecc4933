#include "init.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "apply.h"
#include "cell.h"
#include "cell_index.h"
#include "display.h"
#include "eater_table.h"
#include "fatal.h"
#include "queue.h"
#include "share_log.h"

namespace blobule {

// Only the slots past height are written here: the board's own slots and its cells hold no usable
// values until board_init fills them.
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
        // A column may have more slots than the board has rows. The extra ones stand for no pixel,
        // so they are emptied here, as board_init stores only rows 0 to height - 1.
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
    // The cells go on from the generator state that the last food draw left, in ascending id
    // order. Changing either order would give another world for the same seed.
    for (int32_t id = 0; id < cells_nb; id++)
        cell_spawn(&board->cells[id], id, width, height, seed);
    // Comes after the last slot is stored, so that what it gathers matches the finished grid.
    food_refresh(board, 0, 1);
    return board;
}

sync* sync_init(int32_t workers_nb) {
    struct sync* sync = new (std::nothrow) struct sync;
    FATAL_UNLESS("init", "sync_init", sync != NULL);
    pthread_mutex_init(&sync->food_mutex, nullptr);
    // Private to this process and starting at 0, so a wait on it blocks until something posts.
    FATAL_UNLESS("init", "sync_init", sem_init(&(sync->sem_escape), 0, 0) == 0);
    // The barriers spin before they sleep, and cannot fail for a count of at least 1: the
    // plain barriers' two initialisation failures have no case here. The world's plan sets
    // their counts again for the threads that really meet.
    barrier_init(&sync->workers_barrier, workers_nb);
    // One place more than the workers, so 5 for 4 workers. The sum is made in 64 bits because
    // adding 1 to the largest int32_t would overflow.
    barrier_init(&sync->display_barrier, static_cast<int32_t>(int64_t{workers_nb} + 1));
    sync->escape_pressed.store(0, std::memory_order_relaxed);
    sync->stop = 0;
    return sync;
}

// The sum is unsigned and wraps at 2^32 before the remainder is taken. State 2147483646 with index
// 3 gives 2147483649, and so 2.
uint32_t worker_seed_value(uint32_t setup_state, int32_t index) {
    return (setup_state + static_cast<uint32_t>(index)) % 2147483647u;
}

namespace {

// A worker's generator state, on a cache line of its own: it is written at every draw, and two
// states that shared a line would hand it back and forth between their threads at each one.
struct alignas(64) seed_line {
    uint32_t state;
};

uint32_t* seed_alloc(uint32_t value) {
    seed_line* line = new (std::nothrow) seed_line{value};
    return line != nullptr ? &line->state : nullptr;
}

void seed_free(uint32_t* seed) {
    // The state is the line's first member, so the two share an address.
    delete reinterpret_cast<seed_line*>(seed);
}

// What this project adds to the world the rules describe: the eater table, the crews, the plan
// and a record for each thread that a frame may have.
void world_frame_init(world* w, int32_t workers_nb, int32_t cells_nb) {
    const int32_t threads_nb = thread_plan_threads_max(workers_nb, cores_online());
    const int32_t cores_nb = cores_available();
    // One pool a thread of the frame, where the events of the chunks it takes go.
    FATAL_UNLESS("init", "workers_init", queue_pools_init(w->queue, threads_nb));
    w->threads_nb = threads_nb;
    w->threads = new (std::nothrow) frame_thread[threads_nb];
    FATAL_UNLESS("init", "workers_init", w->threads != NULL);
    for (int32_t i = 0; i < threads_nb; i++) {
        frame_thread* t = &w->threads[i];
        t->clock = frame_clock{};
        t->pool = &w->queue->pools[i];
        t->victims = victims_scratch_alloc(cells_nb);
        FATAL_UNLESS("init", "workers_init", t->victims != NULL);
        t->shares = new (std::nothrow) int32_t[workers_nb];
        FATAL_UNLESS("init", "workers_init", t->shares != NULL);
        t->shares_nb = 0;
        t->window_preempted_nb = 0;
        t->window_lost_ns = 0;
        t->marks = window_marks{};
        t->marks_due = true;
    }
    w->cursors = new (std::nothrow) share_cursor[threads_nb];
    FATAL_UNLESS("init", "workers_init", w->cursors != NULL);
    w->crew = draw_crew_alloc(w->board, draw_members_nb(w->board, threads_nb));
    FATAL_UNLESS("init", "workers_init", w->crew != NULL);
    w->eaters = eater_table_alloc(workers_nb, cells_nb);
    FATAL_UNLESS("init", "workers_init", w->eaters != NULL);
    w->apply = apply_crew_alloc(cells_nb, w->crew->members_max);
    FATAL_UNLESS("init", "workers_init", w->apply != NULL);
    w->share_logs = nullptr;
    if (workers_nb > 1) {
        w->share_logs = share_logs_alloc(w);
        FATAL_UNLESS("init", "workers_init", w->share_logs != NULL);
    }
    w->paced.store(0, std::memory_order_relaxed);
    w->crowded_until_ns.store(0, std::memory_order_relaxed);
    w->display_free = false;
    w->plan_follows = false;
    w->steal_ticks = -1;
    w->throttled_nb = -1;
    w->held_looked_ns = 0;
    w->held_back = false;
    w->cores = new (std::nothrow) cores_source;
    FATAL_UNLESS("init", "workers_init", w->cores != NULL);
    w->cores->groups_nb = 0;
    w->cores_seen = cores_reading{cores_nb, 0, cores_nb};
    w->cores_looked_ns = 0;
    w->threads_fixed = 0;
    // Each run sets up the team as it starts (run_plan_start); until then no frame asks it for a
    // plan.
    const int32_t first_nb = thread_plan_threads_first(workers_nb, cores_nb);
    w->roster.store(0, std::memory_order_relaxed);
    // A crossing already released.
    w->roster_crossing.store(~uint32_t{0}, std::memory_order_relaxed);
    world_plan_set(w, thread_plan_make(workers_nb, first_nb, false));
}

// The world of the ten arguments, drawn from *seed, which starts at given->seed: the workers array
// first, then the board, the sync record and the queue, as the rules order the set-up and its
// diagnostics, then what a frame needs besides.
world* world_set_up(const args* given, uint32_t* seed) {
    const int32_t workers_nb = given->workers;
    const int32_t width = given->width;
    const int32_t height = given->height;
    const int32_t cells_nb = given->cells;
    const int32_t freq = given->freq;
    worker* workers = new (std::nothrow) worker[workers_nb];
    FATAL_UNLESS("init", "workers_init", workers != NULL);
    struct board* board = board_init(width, height, cells_nb, seed, given->initial_food);
    struct sync* sync = sync_init(workers_nb);
    struct queue* queue = new (std::nothrow) struct queue;
    FATAL_UNLESS("init", "workers_init", queue != NULL);
    queue_init(queue);
    world* w = new (std::nothrow) world{};
    FATAL_UNLESS("init", "workers_init", w != NULL);
    w->given = *given;
    w->frames_done = 0;
    w->workers = workers;
    w->workers_nb = workers_nb;
    w->board = board;
    w->sync = sync;
    w->queue = queue;

    for (int32_t i = 0; i < workers_nb; i++) {
        worker* wk = &workers[i];
        wk->workers_nb = workers_nb;
        wk->board = board;
        wk->seed = seed_alloc(worker_seed_value(*seed, i));
        FATAL_UNLESS("init", "workers_init", workers[i].seed != NULL);
        wk->period_us = (1.0 / static_cast<double>(freq)) * 1000000.0;
        wk->sync = sync;
        wk->queue = queue;
        wk->prob_change_dir = given->prob_change_dir;
        wk->prob_resurrection = given->prob_resurrection;
        wk->prob_new_food = given->prob_new_food;
        wk->assigned_nb = share_cells_nb(cells_nb, workers_nb, i);
        wk->assigned_cells = new (std::nothrow) int32_t[wk->assigned_nb];
        FATAL_UNLESS("init", "workers_init", workers[i].assigned_cells != NULL);
        for (int32_t j = 0; j < wk->assigned_nb; j++)
            wk->assigned_cells[j] = i + j * workers_nb;
        wk->world = w;
        wk->number = i;
        wk->food_nb = 0;
        wk->counts = worker_counts{0, 0, 0};
        wk->log = nullptr;
        wk->fills = nullptr;
    }
    world_frame_init(w, workers_nb, cells_nb);
    return w;
}

}  // namespace

worker* workers_init(int32_t workers_nb, int32_t width, int32_t height, uint32_t* seed,
                     int32_t freq, int32_t cells_nb, double initial_food, double prob_change_dir,
                     double prob_resurrection, double prob_new_food) {
    const args given{
        width,         height, *seed,      initial_food, prob_change_dir, prob_resurrection,
        prob_new_food, freq,   workers_nb, cells_nb};
    return world_set_up(&given, seed)->workers;
}

world* world_create(const args* given) {
    uint32_t seed = given->seed;
    return world_set_up(given, &seed);
}

void world_destroy(world* w) {
    workers_free(w->workers);
}

void world_plan_set(world* w, thread_plan plan) {
    const int32_t threads_nb = thread_plan_threads_nb(&plan);
    assert(threads_nb <= w->threads_nb && plan.team_nb <= w->workers_nb);
    // Changes only this function's copy: the crew size in force is the one in w->plan, not the
    // caller's.
    plan.crew_nb = std::min(plan.crew_nb, w->crew->members_max);
    w->plan = plan;
    // Done even when the plan stays the same, because each frame's phase 1 must find its shares
    // not yet taken.
    for (int32_t t = 0; t < plan.team_nb; t++)
        w->cursors[t].next.store(0, std::memory_order_relaxed);
    // Most frames keep their plan: the counts are set again only when they change.
    struct sync* sync = w->sync;
    if (sync->workers_barrier.count.load(std::memory_order_relaxed) != plan.team_nb)
        barrier_count_set(&sync->workers_barrier, plan.team_nb);
    if (sync->display_barrier.count.load(std::memory_order_relaxed) != threads_nb)
        barrier_count_set(&sync->display_barrier, threads_nb);
    // The drawing crew's count is tested for both crews, so the two must be changed together.
    if (w->crew->members_nb != plan.crew_nb) {
        draw_crew_members_set(w->crew, plan.crew_nb);
        w->apply->members_nb = plan.crew_nb;
    }
    w->apply->fetch_ahead = threads_nb > 1;
    const auto roster = static_cast<uint32_t>(threads_nb);
    // Released by the barrier that follows, or the threads' start, to the threads that run; a
    // sleeper sees the plan through the roster.
    if (w->roster.exchange(roster, std::memory_order_release) < roster)
        word_wake_all(&w->roster);
}

void workers_free(worker* workers) {
    world* w = workers[0].world;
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
        seed_free(workers[i].seed);
    for (int32_t i = 0; i < w->threads_nb; i++) {
        victims_scratch_free(w->threads[i].victims);
        delete[] w->threads[i].shares;
    }
    delete[] w->threads;
    delete[] w->cursors;
    delete w->cores;
    draw_crew_free(w->crew);
    eater_table_free(w->eaters);
    apply_crew_free(w->apply);
    if (w->share_logs != nullptr)
        share_logs_free(w->share_logs, workers_nb);
    queue_free(workers[0].queue);
    pthread_mutex_destroy(&sync->food_mutex);
    barrier_destroy(&sync->workers_barrier);
    barrier_destroy(&sync->display_barrier);
    sem_destroy(&sync->sem_escape);
    delete sync;
    delete w;
    delete[] workers;
}

}  // namespace blobule

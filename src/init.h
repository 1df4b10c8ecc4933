// The world of a run: the board with its food grid and cells, one record per worker thread and
// the synchronisation record, built once before any thread starts and released once after all
// of them are joined.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "barrier.h"
#include "food.h"

namespace blobule {

struct queue;

// A line each: neighbouring ids belong to different workers, whose phase 1 would otherwise
// write the same lines at once.
struct alignas(64) cell {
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

struct board {
    int32_t width;
    int32_t height;
    food_slot** foods;  // foods[x][y]: column-major, one column of height slots per x
    int32_t cells_nb;
    cell* cells;  // cells[i].id == i
    food_summary summary;
    food_rows rows;
    struct cell_index* index;  // where the live cells' centres lie, for phase 2
};

struct sync {
    pthread_mutex_t food_mutex;
    sem_t sem_escape;
    barrier workers_barrier;
    barrier display_barrier;
    std::atomic<uint8_t> escape_pressed;
    uint8_t stop;  // ordered by display_barrier, so it needs no atomic access
    // Set by the display thread when it sleeps between frames: nothing is hurried then, so
    // every wait sleeps rather than spins.
    std::atomic<uint8_t> paced;
    // Until then (CLOCK_MONOTONIC nanoseconds) waits spin only briefly: a thread of the run lost
    // its core to another task not long ago (frame.h).
    std::atomic<int64_t> crowded_until_ns;
    // Set at set-up (frame.h): the threads that run the workers' shares, and whether the
    // display thread is one of them.
    int32_t runners_nb;
    uint8_t display_works;
    // The crossings of workers_barrier that the display thread has seen, one a frame: the next
    // opens phase 2 of its next frame. The display thread's own.
    uint32_t phases_seen;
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
    int32_t number;                   // this worker's index in the workers array
    struct victims_scratch* victims;  // room for one eater's victims, for this worker's thread
    struct node_pool* events;         // where this worker's eat events are kept, in queue
    struct draw_crew* crew;           // the threads that draw a frame, this worker among them
    struct eater_table* eaters;       // phase 2's chunks of eaters and their events, shared
    struct apply_crew* apply;         // the crew's scratch for applying the events, shared
    struct frame_clock* clock;        // this worker's waits and time spent, step by step
    int64_t food_nb;                  // full slots of this worker's columns, as phase 2 found them
    worker_counts counts;             // what phase 1 did this frame
};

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

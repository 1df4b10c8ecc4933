// The world of a run: the board with its food grid and cells, one record per worker and the
// synchronisation record, and the world record that owns them with everything else a frame
// needs; built once before any thread starts and released once after all of them are joined.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "barrier.h"
#include "cores.h"
#include "food.h"
#include "frame_clock.h"
#include "main.h"
#include "team_control.h"
#include "thread_plan.h"

namespace blobule {

struct queue;
struct node_pool;
struct victims_scratch;
struct eater_table;
struct draw_crew;
struct apply_crew;
struct share_log;
struct share_logs;
struct settle_fills;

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
};

// What phase 1 did to one worker's share in the current frame, for the statistics of a run.
// Only the thread that runs the share writes them, and the display side reads them all while
// the team waits.
struct worker_counts {
    int64_t resurrected;
    int64_t food_eaten;    // slots cleared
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
    struct world* world;   // what the workers share beyond the records above
    int32_t number;        // this worker's index in the workers array: its share
    int64_t food_nb;       // full slots of this share's columns, as the last refresh found them
    worker_counts counts;  // what phase 1 did to this share this frame
    // While the share runs on a grid that stands still, what it reads and would write goes here
    // (share_log.h); null when it runs on the grid itself.
    struct share_log* log;
    // While the frame is settled: the slots the share fills are listed here.
    struct settle_fills* fills;
};

// What a thread had done when a window of the team's choice began for it.
struct window_marks {
    int64_t at_ns;
    int64_t slept_ns;
    int64_t cpu_ns;
    int64_t preempted_nb;
};

// What one thread of a frame keeps for itself, whichever shares it runs (thread_plan.h numbers
// the threads): its clock, the node pool where the eat events of the chunks it takes go, its
// room for one eater's victims, the shares it ran in the frame's phase 1, and what it measured
// for the choice of the team (team_control.h). Lines of its own: its thread writes its clock at
// every step.
struct alignas(64) frame_thread {
    frame_clock clock;
    struct node_pool* pool;
    struct victims_scratch* victims;
    int32_t* shares;  // room for every share
    int32_t shares_nb;
    // Of the window that the thread's last measured frame ended, written before its D5: the
    // times it lost its core, and the time it wanted a core and had none.
    int64_t window_preempted_nb;
    int64_t window_lost_ns;
    window_marks marks;  // where the window under way began for this thread
    bool marks_due;      // the thread slept through frames: its marks are taken at its next frame
};

// Where the team is in the own shares of one team thread (thread_plan.h) in this frame's phase 1.
struct alignas(64) share_cursor {
    std::atomic<int32_t> next;
};

// Everything a run shares: the records above, and what a frame needs besides them. The handle of
// a run: world_create builds it and world_destroy releases it, the workers array with it.
struct world {
    args given;  // the ten arguments as given, the seed as on the command line
    // Frames completed since set-up, a saved world's too; the display side counts them.
    int64_t frames_done;
    worker* workers;  // the array that workers_init returns, which workers_free releases
    int32_t workers_nb;
    struct board* board;
    struct sync* sync;
    struct queue* queue;
    struct eater_table* eaters;  // phase 2's chunks of eaters and their events
    struct draw_crew* crew;      // the crew's drawing: what its members share, and each keeps
    struct apply_crew* apply;    // the crew's applying of the events
    // What each share of a frame of several team threads read and would write: none with one
    // worker, whose frames always run on the grid itself.
    struct share_logs* share_logs;
    // Who runs what in a frame, read by every thread as its frame begins: set before the threads
    // start, and otherwise only by the last thread to arrive at a frame's D5 (frame.h).
    thread_plan plan;
    // Frame threads kept, as many as any plan of this world may have: for as many cores as the
    // machine has online, since a run given more cores grows its team among these.
    int32_t threads_nb;
    frame_thread* threads;  // by frame thread number: the display thread's first
    share_cursor* cursors;  // by team thread, as many as the frame threads
    // The threads of the plan to come, or 0 once the run is over: what a thread that the plan
    // leaves out sleeps on (word_wait). With it, the crossing of display_barrier whose release
    // begins that plan's frame: a thread woken to take part waits for it, since until then the
    // others are still arriving at the D5 before.
    std::atomic<uint32_t> roster;
    std::atomic<uint32_t> roster_crossing;
    bool display_free;  // the display thread runs no share: it paces and presents
    // Whether the plan follows what the frames measure (a run of threads); else it stays as set.
    bool plan_follows;
    team_control team;
    // The machine's steal and the quota's throttled periods at the last look, and when that was:
    // while either grows, the time a thread wanted a core counts even when the thread never saw
    // another task take it.
    int64_t steal_ticks;
    int64_t throttled_nb;
    int64_t held_looked_ns;
    bool held_back;
    // The cores the run may use (cores.h) as last read, and when: the team's bound follows them.
    struct cores_source* cores;  // the run's cgroups, found as it starts
    cores_reading cores_seen;
    int64_t cores_looked_ns;
    // The threads of every frame from the next on, fixed by the user (blobule-headless
    // --threads) or by the display side between frames (run_threads_fix), or 0.
    int32_t threads_fixed;
    // Set by the display side when it sleeps between frames: nothing is hurried then, so every
    // wait sleeps rather than spins.
    std::atomic<uint8_t> paced;
    // Until then (CLOCK_MONOTONIC nanoseconds) waits spin only briefly: a thread of the run lost
    // its core to another task not long ago (frame.h).
    std::atomic<int64_t> crowded_until_ns;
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

// The world of the ten arguments, built as workers_init builds it (its diagnostics too) from
// given->seed, which stays as given.
world* world_create(const args* given);
// Everything world_create built released, the workers array with the rest.
void world_destroy(world* w);

// The plan of the frames to come, its barriers counted, its crew no larger than the crew's
// scratch and its threads on the roster: before the threads start, or by the last thread to
// arrive at a frame's D5, before it releases the others.
void world_plan_set(world* w, thread_plan plan);

}  // namespace blobule

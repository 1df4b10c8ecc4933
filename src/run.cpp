#include "run.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cores.h"
#include "fatal.h"
#include "frame_clock.h"
#include "monotonic.h"
#include "thread_limit.h"

namespace blobule {

namespace {

[[noreturn]] void thread_failed(const char* message) {
    fatal_message(message, 1);
}

// A thread that no plan of the world has ends at once: its stack needs room for that alone, and
// with the default of several megabytes, thousands of workers would take gigabytes of address
// space.
constexpr size_t idle_stack_bytes = 64 * 1024;

// The line of a worker's thread that could not be started, and when the machine refused it, a
// second one naming the worker and the limit.
[[noreturn]] void worker_thread_failed(int32_t worker, int32_t workers_nb, int error) {
    std::string message = "pthread_create workers failed!";
    if (error == EAGAIN) {
        const std::string limit =
            thread_limit_reached(std::max<size_t>(idle_stack_bytes, PTHREAD_STACK_MIN));
        message += "\nthe thread of worker " + std::to_string(worker) + " of " +
                   std::to_string(workers_nb) + " could not be started (" + std::strerror(error) +
                   (limit.empty() ? "), though no limit of the machine on threads is reached"
                                  : "): " + limit);
    }
    thread_failed(message.c_str());
}

}  // namespace

void* worker_main(void* arg) {
    auto* w = static_cast<worker*>(arg);
    world* x = w->world;
    const int32_t f = w->number + 1;
    // A thread that no plan of the world has ends at once. The others never read stop: a thread
    // that the first plans leave out may start while the display thread writes it, frames on.
    if (f >= x->threads_nb)
        return nullptr;
    // For top -H and the debuggers: the thread after its job, in the 15 bytes a name may have.
    char name[32];
    std::snprintf(name, sizeof name, "blobule w%" PRId32, w->number);
    name[15] = '\0';
    pthread_setname_np(pthread_self(), name);
    frame_clock_start(&x->threads[f].clock);
    while (frame_turn_wait(x, f))
        frame_worker(w);
    return nullptr;
}

namespace {

// How long a run looks at the load on its CPUs before its first frame: a few of the ticks in
// which /proc/stat counts each CPU's time.
constexpr int64_t load_look_ns = 30'000'000;

// The cores of the CPUs the calling thread may run on that other tasks took over a short look,
// from each CPU's busy time in /proc/stat: tasks on CPUs the run may not use take none of its
// cores. The run's own threads, none yet but the caller, sleep meanwhile. 0 where /proc/stat
// cannot be read, and at once where the caller is the machine's only task ready to run: a task
// that would take a core over the look would be running or ready now.
double cores_taken() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    const auto before = std::make_unique<cpu_ticks>();
    const auto after = std::make_unique<cpu_ticks>();
    if (!cpu_ticks_read(before.get(), "/proc/stat") || before->procs_running == 1)
        return 0;
    const timespec look{0, load_look_ns};
    nanosleep(&look, nullptr);
    if (!cpu_ticks_read(after.get(), "/proc/stat"))
        return 0;
    return cpu_ticks_busy(before.get(), after.get(), &set);
}

// The threads of a run's first frame: as the plan would have them on the cores that other tasks
// leave it. A run of a frame or two has no time for the look, nor a team worth sizing closely.
int32_t threads_first_nb(const world* w, const cores_reading* cores, bool looks) {
    const int64_t taken_nb = looks ? std::lround(cores_taken()) : 0;
    const int64_t free_nb =
        std::min<int64_t>(cores->cores_nb, std::max<int64_t>(1, cores->affinity_nb - taken_nb));
    return thread_plan_threads_first(w->workers_nb, static_cast<int32_t>(free_nb));
}

// Frames enough for the look before the first to be worth its time.
constexpr int64_t looked_frames_min = 16;

}  // namespace

void run_plan_start(world* w, bool display_free, int64_t frames_nb) {
    w->display_free = display_free;
    w->plan_follows = w->threads_fixed == 0;
    cores_source_self(w->cores);
    w->cores_seen = cores_read(w->cores);
    w->cores_looked_ns = monotonic_ns();
    const int32_t cores_nb = w->cores_seen.cores_nb;
    const int32_t first_nb =
        w->threads_fixed > 0 ? w->threads_fixed
                             : threads_first_nb(w, &w->cores_seen, frames_nb >= looked_frames_min);
    // A try of more threads is judged by a few milliseconds of frames, which a thread on the core
    // left to spare often wins by chance and then loses to the machine's own tasks. A fixed
    // first plan may take that core too, but no plan has more threads than the world keeps.
    const int32_t most_nb = std::min(
        w->threads_nb, std::max(first_nb, thread_plan_threads_first(w->workers_nb, cores_nb)));
    team_control_init(&w->team, display_free ? 2 : 1, most_nb, first_nb, monotonic_ns());
    thread_plan plan = thread_plan_make(w->workers_nb, w->team.threads_nb, display_free);
    plan.frame = w->plan.frame;
    // A crossing already released: the first frame begins with the threads.
    w->roster_crossing.store(
        w->sync->display_barrier.generation.load(std::memory_order_relaxed) - 1,
        std::memory_order_relaxed);
    world_plan_set(w, plan);
}

int32_t run_threads_most(int32_t workers_nb) {
    return thread_plan_threads_max(workers_nb, cores_online());
}

void run_threads_fix(world* w, int32_t threads_nb) {
    assert(threads_nb >= 1 && threads_nb <= w->threads_nb);
    w->threads_fixed = threads_nb;
}

void run_workers_start(run* r) {
    worker* workers = r->world->workers;
    const int32_t workers_nb = r->world->workers_nb;
    r->worker_threads.resize(static_cast<size_t>(workers_nb));
    pthread_attr_t idle;
    pthread_attr_init(&idle);
    pthread_attr_setstacksize(&idle, std::max<size_t>(idle_stack_bytes, PTHREAD_STACK_MIN));
    for (int32_t i = 0; i < workers_nb; i++) {
        const bool runs = i + 1 < r->world->threads_nb;
        const int error =
            pthread_create(&r->worker_threads[i], runs ? nullptr : &idle, worker_main, &workers[i]);
        if (error != 0)
            worker_thread_failed(i, workers_nb, error);
    }
    pthread_attr_destroy(&idle);
}

void run_start(run* r, world* w, graphics* g, int64_t frames_nb) {
    r->world = w;
    r->frames_nb = frames_nb;
    r->windowed = false;
    run_plan_start(r->world, r->world->display_free, frames_nb);
    // Cleared, stop lets a world run again once an earlier run of it has ended. A run of no
    // frame ends its threads through the roster, as the last frame of a run does.
    w->sync->stop = frames_nb == 0 ? 1 : 0;
    if (frames_nb == 0)
        r->world->roster.store(0, std::memory_order_relaxed);
    display_side_start(&r->display, r->world, g);
    run_workers_start(r);
}

void run_frames(run* r, const frame_hooks* hooks) {
    display_side_run(&r->display, r->frames_nb, hooks);
}

void* run_join(run* r) {
    if (r->windowed && pthread_join(r->escape_thread, nullptr) != 0)
        thread_failed("pthread_join stop failed!");
    for (pthread_t thread : r->worker_threads)
        if (pthread_join(thread, nullptr) != 0)
            thread_failed("pthread_join workers failed!");
    void* display_result = nullptr;
    if (r->windowed && pthread_join(r->display_thread, &display_result) != 0)
        thread_failed("pthread_join display failed!");
    return display_result;
}

}  // namespace blobule

#include "end_guard.h"

#include <limits.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "fatal.h"

namespace blobule {

namespace {

// The signals whose default action ends the process, besides SIGKILL, SIGXFSZ (ignored) and
// the real-time ones.
constexpr int ending_signals_fixed[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,   SIGABRT,
                                        SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,   SIGPIPE,
                                        SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                                        SIGIO,   SIGPWR,  SIGSYS};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : ending_signals_fixed)
        sigaddset(&set, s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        sigaddset(&set, s);
    return set;
}

// What a registered output leaves for the cleanup: the process group writing it, and a name to
// remove. Fields are written before live is set, and the name before named.
struct slot {
    std::atomic<bool> live;
    std::atomic<pid_t> writer;  // a child process group writing the file, or 0
    std::atomic<bool> named;    // name, in dir_fd, is to be removed
    int dir_fd;
    char name[NAME_MAX + 1];
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr int32_t slots_nb = 16;
slot slots[slots_nb];

// The actions found at the start, put back before a fault is raised again.
struct sigaction previous_actions[_NSIG];

std::atomic<bool> line_shown{false};

// Async-signal-safe: a signal handler and the fatal path both call it, once.
void cleanup() {
    // Back to the start of the line, and the line erased.
    static const char line_clear[] = "\r\033[K";
    if (line_shown.exchange(false) && write(STDERR_FILENO, line_clear, sizeof line_clear - 1) < 0) {
    }
    for (slot& t : slots) {
        if (!t.live.load(std::memory_order_acquire))
            continue;
        if (const pid_t writer = t.writer.exchange(0); writer > 0) {
            kill(-writer, SIGKILL);
            while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (t.named.load(std::memory_order_acquire))
            unlinkat(t.dir_fd, t.name, 0);
    }
}

// A fault raises its signal on the faulting thread: returning runs the faulting instruction
// again, which raises it again for the action put back, with its own details.
bool signal_from_fault(int signal, const siginfo_t* info) {
    return info != nullptr && info->si_code > 0 &&
           (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
            signal == SIGTRAP);
}

extern "C" void ending_signal_caught(int signal, siginfo_t* info, void*) {
    // Every ending signal is blocked on this thread while the handler runs, so a second one waits
    // here or goes to another thread, which finds the end claimed.
    if (!fatal_end_claim())
        for (;;)
            pause();
    cleanup();
    // A fault goes on to whatever handled it before (a sanitizer's report, or the default);
    // any other signal ends the process by its default action.
    if (signal_from_fault(signal, info)) {
        sigaction(signal, &previous_actions[signal], nullptr);
        return;
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    // Not reached while the default action ends the process.
    _exit(128 + signal);
}

}  // namespace

void end_guard_install() {
    struct sigaction action = {};
    action.sa_sigaction = ending_signal_caught;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = ending_signals();
    const sigset_t ending = ending_signals();
    for (int s = 1; s < _NSIG; s++) {
        if (sigismember(&ending, s) != 1 || sigaction(s, nullptr, &previous_actions[s]) != 0)
            continue;
        if (previous_actions[s].sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
    fatal_cleanup.store(cleanup);
}

sigset_t end_guard_hold() {
    const sigset_t blocked = ending_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    return old;
}

void end_guard_release(const sigset_t* old) {
    pthread_sigmask(SIG_SETMASK, old, nullptr);
}

int32_t end_guard_slot_take(int dir_fd) {
    for (int32_t i = 0; i < slots_nb; i++) {
        slot& t = slots[i];
        if (t.live.load(std::memory_order_relaxed))
            continue;
        t.writer.store(0, std::memory_order_relaxed);
        t.named.store(false, std::memory_order_relaxed);
        t.dir_fd = dir_fd;
        t.live.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void end_guard_slot_name(int32_t slot, const char* name) {
    auto& t = slots[slot];
    if (name == nullptr) {
        t.named.store(false, std::memory_order_release);
        return;
    }
    const size_t size = std::strlen(name);
    assert(size <= NAME_MAX);
    std::memcpy(t.name, name, size + 1);
    t.named.store(true, std::memory_order_release);
}

bool end_guard_slot_named(int32_t slot) {
    return slots[slot].named.load(std::memory_order_relaxed);
}

void end_guard_slot_writer(int32_t slot, pid_t writer) {
    slots[slot].writer.store(writer, std::memory_order_release);
}

void end_guard_line_shown(bool shown) {
    line_shown.store(shown);
}

void end_guard_slot_free(int32_t slot) {
    slots[slot].live.store(false, std::memory_order_release);
}

}  // namespace blobule

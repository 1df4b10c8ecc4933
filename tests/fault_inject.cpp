// Failure injection, linked into test copies of the programs only: it replaces the nothrow forms
// of operator new and interposes the set-up and thread calls. Each variable names which call of
// its kind fails, counting from 1; unset, every call goes through. A number followed by "+"
// fails that call and every one after it, such as all the workers' allocations at once.
//
//   BLOBULE_FAIL_NEW           operator new / new[] (nothrow, aligned or not): returns null
//   BLOBULE_FAIL_SEM_INIT      sem_init: -1 with ENOMEM
//   BLOBULE_FAIL_CREATE        pthread_create: EAGAIN, no thread started
//   BLOBULE_FAIL_JOIN          pthread_join: EDEADLK, but only once the thread has ended, so
//                              that whatever the thread writes is written before the failure
//   BLOBULE_FAIL_TMPFILE       openat with O_TMPFILE: EOPNOTSUPP, as on a file system without
//                              unnamed files
//
//   BLOBULE_FAIL_PLACE         linkat, renameat and renameat2, counted together: EIO, with
//                              nothing done, as a commit puts its outputs in place
//
// and two more, which name a signal rather than a call:
//
//   BLOBULE_RAISE_AT_RENAME    raised once the first linkat, renameat or renameat2 has
//                              succeeded
//   BLOBULE_KILL_AT_PLACE      SIGKILL, once that many linkat, renameat and renameat2 calls
//                              have succeeded: what the commit leaves when killed inside it
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

struct countdown {
    int64_t fail_at;  // 0: never
    bool onwards = false;
    std::atomic<int64_t> calls{0};

    explicit countdown(const char* variable) {
        const char* text = std::getenv(variable);
        char* end = nullptr;
        fail_at = text == nullptr ? 0 : std::strtoll(text, &end, 10);
        onwards = end != nullptr && *end == '+';
    }

    // Counts one call; true for one that is to fail. Worker threads allocate at once.
    bool fails() {
        if (fail_at <= 0)
            return false;
        const int64_t call = calls.fetch_add(1) + 1;
        return onwards ? call >= fail_at : call == fail_at;
    }
};

// Function-local, so each is ready at its first call, however early that comes.
countdown& new_calls() {
    static countdown c("BLOBULE_FAIL_NEW");
    return c;
}

template <typename function>
function next_definition(const char* name) {
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Through the throwing forms, so that the allocator pairs them with delete as usual.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (new_calls().fails())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (new_calls().fails())
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The over-aligned records (a cell or a bucket a line) come through these.
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    if (new_calls().fails())
        return nullptr;
    try {
        return ::operator new(size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    if (new_calls().fails())
        return nullptr;
    try {
        return ::operator new[](size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" {

int sem_init(sem_t* sem, int pshared, unsigned int value) noexcept {
    static countdown calls("BLOBULE_FAIL_SEM_INIT");
    static const auto real = next_definition<int (*)(sem_t*, int, unsigned int)>("sem_init");
    if (calls.fails()) {
        errno = ENOMEM;
        return -1;
    }
    return real(sem, pshared, value);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) noexcept {
    static countdown calls("BLOBULE_FAIL_CREATE");
    static const auto real =
        next_definition<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>(
            "pthread_create");
    if (calls.fails())
        return EAGAIN;
    return real(thread, attr, start, arg);
}

int pthread_join(pthread_t thread, void** result) {
    static countdown calls("BLOBULE_FAIL_JOIN");
    static const auto real = next_definition<int (*)(pthread_t, void**)>("pthread_join");
    if (!calls.fails())
        return real(thread, result);
    real(thread, nullptr);
    return EDEADLK;
}

int openat(int dir_fd, const char* path, int flags, ...) {
    static countdown calls("BLOBULE_FAIL_TMPFILE");
    static const auto real = next_definition<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && calls.fails()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(dir_fd, path, flags, mode);
}

}  // extern "C"

namespace {

countdown& place_calls() {
    static countdown c("BLOBULE_FAIL_PLACE");
    return c;
}

// After each linkat, renameat or renameat2 that succeeded.
void placed() {
    static const char* raised_text = std::getenv("BLOBULE_RAISE_AT_RENAME");
    static const char* kill_text = std::getenv("BLOBULE_KILL_AT_PLACE");
    static std::atomic<bool> raised{false};
    static std::atomic<int64_t> done{0};
    const int64_t done_nb = done.fetch_add(1) + 1;
    if (raised_text != nullptr && !raised.exchange(true))
        raise(std::atoi(raised_text));
    if (kill_text != nullptr && done_nb == std::atoll(kill_text))
        raise(SIGKILL);
}

// A link or rename as a commit puts its outputs in place: failed when its turn comes, and
// counted once it has succeeded.
template <typename function, typename... arguments>
int placement(function real, arguments... args) {
    if (place_calls().fails()) {
        errno = EIO;
        return -1;
    }
    const int done = real(args...);
    if (done == 0)
        placed();
    return done;
}

}  // namespace

extern "C" {

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    return placement(real, old_dir, old_path, new_dir, new_path);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return placement(real, old_dir, old_path, new_dir, new_path, flags);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path,
           int flags) noexcept {
    static const auto real =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    return placement(real, old_dir, old_path, new_dir, new_path, flags);
}

}  // extern "C"

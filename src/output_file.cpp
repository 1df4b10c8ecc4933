#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"

namespace blobule {

namespace {

constexpr int guarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// A name the signal handler may remove; the path is written before live is set, and only
// cleared once the file is gone or renamed.
struct live_temporary {
    std::atomic<bool> live;
    std::atomic<pid_t> writer;  // a child process writing it, or 0
    char path[PATH_MAX];
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr int32_t registry_slots_nb = 16;
live_temporary registry[registry_slots_nb];

// Async-signal-safe: a signal handler and the fatal path both call it.
void temporaries_remove() {
    for (live_temporary& t : registry) {
        if (!t.live.load(std::memory_order_acquire))
            continue;
        if (const pid_t writer = t.writer.load(std::memory_order_acquire); writer > 0) {
            kill(writer, SIGKILL);
            while (waitpid(writer, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        unlink(t.path);
    }
}

extern "C" void guarded_signal_caught(int signal) {
    temporaries_remove();
    // SA_RESETHAND has put back the default action; the signal, blocked while the handler
    // runs, takes it as soon as the handler returns.
    raise(signal);
}

int32_t registry_add(const char* path) {
    for (int32_t i = 0; i < registry_slots_nb; i++) {
        live_temporary& t = registry[i];
        if (t.live.load(std::memory_order_relaxed))
            continue;
        std::memcpy(t.path, path, std::strlen(path) + 1);
        t.writer.store(0, std::memory_order_relaxed);
        t.live.store(true, std::memory_order_release);
        return i;
    }
    return -1;
}

void registry_remove(int32_t slot) {
    if (slot >= 0)
        registry[slot].live.store(false, std::memory_order_release);
}

// "<directory>/.<name>.XXXXXX<extension>": hidden, named after its target, with the target's
// extension; the name is cut to 200 bytes, so that the whole stays within a file name's limit.
std::string temporary_template(const std::string& target, size_t* suffix_length) {
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    if (extension.size() > 16)
        extension.clear();
    *suffix_length = extension.size();
    return directory + "." + name.substr(0, 200) + ".XXXXXX" + extension;
}

mode_t new_file_mode() {
    // The umask can only be read by setting it; this runs before the run's threads exist.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void output_file_release(output_file* f) {
    std::free(f->target);
    std::free(f->temporary);
    std::free(f);
}

// Nothing of f reached the disk: releases it and returns null with errno as given.
output_file* output_file_fail(output_file* f, int error) {
    output_file_release(f);
    errno = error;
    return nullptr;
}

// Creates and registers f's temporary, beside f->target; its descriptor, or -1 with errno set.
int temporary_create(output_file* f) {
    size_t suffix_length;
    const std::string name = temporary_template(f->target, &suffix_length);
    if (name.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    f->temporary = strdup(name.c_str());
    if (f->temporary == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const sigset_t old = output_files_signals_block();
    int fd = mkostemps(f->temporary, static_cast<int>(suffix_length), O_CLOEXEC);
    int error = errno;
    if (fd >= 0) {
        f->slot = registry_add(f->temporary);
        if (f->slot < 0) {
            unlink(f->temporary);
            close(fd);
            fd = -1;
            error = EMFILE;
        }
    }
    output_files_signals_restore(&old);
    errno = error;
    return fd;
}

output_file* output_file_make(const char* target, bool keep_open) {
    auto* f = static_cast<output_file*>(std::calloc(1, sizeof(output_file)));
    if (f == nullptr)
        return nullptr;
    f->slot = -1;
    if (*target == '\0')
        return output_file_fail(f, ENOENT);
    // Through a symbolic link, the file it names is the one replaced.
    f->target = realpath(target, nullptr);
    if (f->target == nullptr)
        f->target = strdup(target);
    if (f->target == nullptr)
        return output_file_fail(f, ENOMEM);
    struct stat st;
    const bool exists = stat(f->target, &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return output_file_fail(f, EISDIR);
    // Renaming would replace a file that could not be written over in place.
    if (exists && access(f->target, W_OK) != 0)
        return output_file_fail(f, errno);
    if (exists && !S_ISREG(st.st_mode)) {
        if (keep_open && (f->file = std::fopen(f->target, "wbe")) == nullptr)
            return output_file_fail(f, errno);
        return f;
    }
    const int fd = temporary_create(f);
    if (fd < 0)
        return output_file_fail(f, errno);
    // A replaced file keeps its permissions, as when it is written over in place.
    if (fchmod(fd, exists ? st.st_mode & 0777 : new_file_mode()) != 0 ||
        (keep_open && (f->file = fdopen(fd, "wb")) == nullptr)) {
        const int error = errno;
        close(fd);
        output_file_abandon(f);
        errno = error;
        return nullptr;
    }
    if (!keep_open)
        close(fd);
    return f;
}

std::string path_resolved(const char* path) {
    char* resolved = realpath(path, nullptr);
    if (resolved == nullptr)
        return "";
    std::string text = resolved;
    std::free(resolved);
    return text;
}

// The text made absolute, without empty, "." and ".." parts: the best guess at a place whose
// directories do not exist.
std::string path_tidied(const std::string& text) {
    std::string absolute = text;
    if (text.empty() || text[0] != '/') {
        char cwd[PATH_MAX];
        absolute = std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + text;
    }
    std::vector<std::string> parts;
    for (size_t begin = 0; begin <= absolute.size();) {
        size_t end = absolute.find('/', begin);
        if (end == std::string::npos)
            end = absolute.size();
        const std::string part = absolute.substr(begin, end - begin);
        if (part == ".." && !parts.empty())
            parts.pop_back();
        else if (part != ".." && part != "" && part != ".")
            parts.push_back(part);
        begin = end + 1;
    }
    std::string place;
    for (const std::string& part : parts)
        place += "/" + part;
    return place.empty() ? "/" : place;
}

// The absolute place a path names: the file itself where it exists, otherwise its directory
// resolved and its name.
std::string path_place(const char* path) {
    if (std::string place = path_resolved(path); !place.empty())
        return place;
    const std::string text = path;
    const size_t slash = text.rfind('/');
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : text.substr(0, slash);
    if (name == "" || name == "." || name == "..")
        return path_tidied(text);
    const std::string place = path_resolved(directory.c_str());
    if (place.empty())
        return path_tidied(text);
    return place + (place == "/" ? "" : "/") + name;
}

}  // namespace

// The registry and the files it names change together, with the guarded signals held back
// on this thread meanwhile.
sigset_t output_files_signals_block() {
    sigset_t blocked, old;
    sigemptyset(&blocked);
    for (int s : guarded_signals)
        sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    return old;
}

void output_files_signals_restore(const sigset_t* old) {
    pthread_sigmask(SIG_SETMASK, old, nullptr);
}

void output_files_guard() {
    // A closed standard descriptor would be the number of the next file opened, which would
    // then take what is written to that stream; held by a file open for reading, the number
    // stays taken and writes to the stream still fail.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDONLY);
    struct sigaction action = {};
    action.sa_handler = guarded_signal_caught;
    action.sa_flags = SA_RESETHAND;
    // One handler at a time: a second signal waits, and then finds its default action.
    sigemptyset(&action.sa_mask);
    for (int s : guarded_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : guarded_signals) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(s, &action, nullptr);
    }
    fatal_cleanup.store(temporaries_remove);
}

output_file* output_file_open(const char* target) {
    return output_file_make(target, true);
}

output_file* output_file_reserve(const char* target) {
    return output_file_make(target, false);
}

const char* output_file_writer_path(const output_file* f) {
    return f->temporary != nullptr ? f->temporary : f->target;
}

void output_file_writer_set(output_file* f, pid_t writer) {
    if (f->slot >= 0)
        registry[f->slot].writer.store(writer, std::memory_order_release);
}

bool output_stream_flush(FILE* stream) {
    const bool clean = !std::ferror(stream);
    // After a failed write the C library keeps what it could not write, so this flush fails
    // again and tells why.
    std::clearerr(stream);
    errno = 0;
    if (std::fflush(stream) != 0)
        return false;
    return clean;
}

bool output_file_close(output_file* f) {
    if (f->file == nullptr)
        return true;
    bool ok = output_stream_flush(f->file);
    int error = errno;
    if (std::fclose(f->file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    f->file = nullptr;
    errno = error;
    return ok;
}

bool output_file_commit(output_file* f) {
    bool ok = output_file_close(f);
    int error = errno;
    if (f->temporary != nullptr) {
        const sigset_t old = output_files_signals_block();
        if (ok && rename(f->temporary, f->target) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok)
            unlink(f->temporary);
        registry_remove(f->slot);
        output_files_signals_restore(&old);
    }
    output_file_release(f);
    errno = error;
    return ok;
}

void output_file_abandon(output_file* f) {
    if (f->file != nullptr)
        std::fclose(f->file);
    if (f->temporary != nullptr) {
        const sigset_t old = output_files_signals_block();
        unlink(f->temporary);
        registry_remove(f->slot);
        output_files_signals_restore(&old);
    }
    output_file_release(f);
}

bool output_paths_same(const char* a, const char* b) {
    struct stat sa, sb;
    if (stat(a, &sa) == 0 && stat(b, &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && !S_ISCHR(sa.st_mode);
    return path_place(a) == path_place(b);
}

}  // namespace blobule

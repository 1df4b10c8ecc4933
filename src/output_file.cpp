#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "end_guard.h"
#include "fatal.h"
#include "file_identity.h"

namespace blobule {

namespace {

// The mode a new file gets, as open would give it.
mode_t new_file_mode() {
    // The umask can only be read by setting it; the outputs are found before the run's threads
    // exist.
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return 0666 & ~mask;
    }();
    return mode;
}

bool proc_fd_available() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// "d/n" into "d" and "n"; a name alone is in ".", and "/n" in "/".
void path_split(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The longest name the directory's file system takes.
size_t name_max_of(int dir_fd) {
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) == 0 && fs.f_namelen > 0)
        return static_cast<size_t>(fs.f_namelen);
    return NAME_MAX;
}

// ".<name>.XXXXXX<extension>": hidden, named after its target, with the target's extension so
// that a program that picks a format from the name picks the same one; the name is cut so that
// the whole fits the file system's limit.
std::string hidden_template(const std::string& name, size_t name_max) {
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const size_t fixed = 1 + 7;
    if (extension.size() > 16 || fixed + extension.size() + 1 > name_max)
        extension.clear();
    const size_t kept = std::min(name.size(), name_max - fixed - extension.size());
    std::string hidden = ".";
    hidden.append(name, 0, kept);
    hidden.append(".XXXXXX");
    hidden.append(extension);
    return hidden;
}

// The template with its Xs drawn at random.
std::string hidden_draw(const std::string& pattern) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        static uint64_t counter = static_cast<uint64_t>(getpid()) << 20;
        counter++;
        for (size_t i = 0; i < sizeof bytes; i++)
            bytes[i] = static_cast<unsigned char>(counter >> (8 * i));
    }
    std::string name = pattern;
    const size_t at = name.rfind("XXXXXX");
    for (size_t i = 0; i < sizeof bytes; i++)
        name[at + i] = letters[bytes[i] % (sizeof letters - 1)];
    return name;
}

// Nothing more is written once a write has failed; the first failure is the one reported.
bool output_failed(output_file* f, int error) {
    if (f->error == 0)
        f->error = error != 0 ? error : EIO;
    return false;
}

void output_free(output_file* f) {
    if (f->dir_fd >= 0)
        close(f->dir_fd);
    delete f;
}

bool find_failed(output_file* f, std::string* why, const std::string& reason) {
    *why = reason;
    if (f->fd >= 0)
        close(f->fd);
    output_free(f);
    return false;
}

// f's target is on /proc: a descriptor, written through as it stands. One of this process's
// own is taken as it is, so that its offset and append mode hold; another is opened.
bool descriptor_find(output_file* f, const std::string& path, const std::string& name,
                     std::string* why) {
    f->kind = output_kind::direct;
    f->name = name;
    struct stat own, here, thread_own;
    const bool ours =
        fstat(f->dir_fd, &here) == 0 &&
        ((stat("/proc/self/fd", &own) == 0 && same_file(own, here)) ||
         (stat("/proc/thread-self/fd", &thread_own) == 0 && same_file(thread_own, here))) &&
        !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (ours) {
        const int number = std::atoi(name.c_str());
        if (fstat(number, &f->target) != 0)
            return find_failed(f, why, "descriptor " + name + " is not open");
        f->fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
        if (f->fd < 0)
            return find_failed(f, why, errno_text(errno));
    } else if (stat(path.c_str(), &f->target) != 0) {
        return find_failed(f, why, errno_text(errno));
    }
    f->existed = true;
    if (S_ISDIR(f->target.st_mode))
        return find_failed(f, why, errno_text(EISDIR));
    return true;
}

// What stands in the way of renaming over an existing file, which writing in place would not
// have met, or an empty string.
std::string replace_problem(const output_file* f) {
    if (faccessat(f->dir_fd, f->name.c_str(), W_OK, AT_EACCESS) != 0)
        return errno_text(errno);
    // A file mounted over another (a bind mount) is busy: no rename may take its place.
    struct statx sx;
    if (statx(f->dir_fd, f->name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return "it is a mount point, which cannot be replaced";
    struct stat dir;
    const uid_t me = geteuid();
    if (me != 0 && fstat(f->dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        f->target.st_uid != me && dir.st_uid != me)
        return "it belongs to another user in a sticky directory, where only they may replace it";
    const int fd = openat(f->dir_fd, f->name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    const bool known = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    if (known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
        return "it is append-only or immutable, so it cannot be replaced";
    return "";
}

// Follows path, one symbolic link at a time, to the directory and name it ends at.
bool place_find(output_file* f, const char* path, std::string* why) {
    std::string text = path;
    for (int hops = 0;; hops++) {
        if (hops > 40)
            return find_failed(f, why, errno_text(ELOOP));
        std::string dir, name;
        path_split(text, &dir, &name);
        if (name.empty() || name == "." || name == "..")
            return find_failed(f, why, errno_text(EISDIR));
        f->dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (f->dir_fd < 0)
            return find_failed(f, why, "directory " + dir + ": " + errno_text(errno));
        struct statfs fs;
        if (fstatfs(f->dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
            return descriptor_find(f, text, name, why);
        struct stat st;
        if (fstatat(f->dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == EACCES)
                return find_failed(f, why, "directory " + dir + ": " + errno_text(errno));
            if (errno != ENOENT)
                return find_failed(f, why, errno_text(errno));
            f->kind = output_kind::replaced;
            f->existed = false;
            fstat(f->dir_fd, &f->target);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t size = readlinkat(f->dir_fd, name.c_str(), link.data(), PATH_MAX);
            if (size < 0)
                return find_failed(f, why, errno_text(errno));
            const std::string to(link.data(), static_cast<size_t>(size));
            text = to[0] == '/' ? to : dir + "/" + to;
            close(f->dir_fd);
            f->dir_fd = -1;
            continue;
        } else if (S_ISDIR(st.st_mode)) {
            return find_failed(f, why, errno_text(EISDIR));
        } else {
            f->kind = S_ISREG(st.st_mode) ? output_kind::replaced : output_kind::direct;
            f->existed = true;
            f->target = st;
        }
        f->dir = dir;
        f->name = name;
        return true;
    }
}

// A new file in f's directory, named or not, for f's data; its descriptor or -1, why said.
int data_file_make(output_file* f, std::string* why) {
    if (proc_fd_available()) {
        const int fd = openat(f->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            f->unnamed = true;
            return fd;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            *why = "cannot create a file in " + f->dir + ": " + errno_text(errno);
            return -1;
        }
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = hidden_draw(f->hidden);
        end_guard_slot_name(f->slot, name.c_str());
        const int fd = openat(f->dir_fd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            f->hidden = name;
            return fd;
        }
        end_guard_slot_name(f->slot, nullptr);
        if (errno != EEXIST) {
            *why = "cannot create a file in " + f->dir + ": " + errno_text(errno);
            return -1;
        }
    }
    *why = "cannot create a file in " + f->dir + ": " + errno_text(EEXIST);
    return -1;
}

bool replaced_open(output_file* f, std::string* why) {
    const sigset_t old = end_guard_hold();
    f->slot = end_guard_slot_take(f->dir_fd);
    if (f->slot < 0) {
        end_guard_release(&old);
        *why = errno_text(EMFILE);
        return false;
    }
    f->fd = data_file_make(f, why);
    if (f->fd < 0) {
        end_guard_slot_free(f->slot);
        f->slot = -1;
    }
    end_guard_release(&old);
    return f->fd >= 0;
}

// The data complete and safe on disk, with the target's owner and permissions: f->error and
// false otherwise.
bool output_settle(output_file* f) {
    if (f->kind == output_kind::standard_output && !output_stream_flush(stdout))
        return output_failed(f, errno);
    if (f->file != nullptr && std::fflush(f->file) != 0)
        return output_failed(f, errno);
    if (f->error != 0)
        return false;
    if (f->kind != output_kind::replaced)
        return true;
    if (f->existed) {
        // Kept where the program may: root may keep any owner, others their own groups.
        if (fchown(f->fd, f->target.st_uid, f->target.st_gid) != 0 &&
            fchown(f->fd, static_cast<uid_t>(-1), f->target.st_gid) != 0) {
        }
    }
    if (fchmod(f->fd, f->existed ? f->target.st_mode & 07777 : new_file_mode()) != 0 ||
        fsync(f->fd) != 0)
        return output_failed(f, errno);
    return true;
}

// The unnamed file linked under a hidden name, for the rename; the cleanup removes that name.
bool output_name_give(output_file* f) {
    if (!f->unnamed)
        return true;
    const std::string pattern = f->hidden;
    const std::string source = "/proc/self/fd/" + std::to_string(f->fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name = hidden_draw(pattern);
        end_guard_slot_name(f->slot, name.c_str());
        if (linkat(AT_FDCWD, source.c_str(), f->dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            f->hidden = name;
            f->unnamed = false;
            return true;
        }
        const int error = errno;
        end_guard_slot_name(f->slot, nullptr);
        if (error != EEXIST)
            return output_failed(f, error);
    }
    return output_failed(f, EEXIST);
}

void output_release(output_file* f) {
    if (f->kind == output_kind::standard_output)
        f->file = nullptr;
    if (f->file != nullptr)
        std::fclose(f->file);
    else if (f->fd >= 0)
        close(f->fd);
    if (f->slot >= 0)
        end_guard_slot_free(f->slot);
    output_free(f);
}

// The new names survive a power cut: each directory written to, synced.
void directories_sync(output_file* const* files, size_t files_nb) {
    for (size_t i = 0; i < files_nb; i++) {
        if (files[i]->kind != output_kind::replaced)
            continue;
        const int dir = openat(files[i]->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
}

}  // namespace

void output_files_guard() {
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDONLY);
    new_file_mode();
    end_guard_install();
}

output_file* output_file_find(const char* path, std::string* why) {
    auto* f = new (std::nothrow) output_file{};
    FATAL_UNLESS("output_file", "output_file_find", f != nullptr);
    f->fd = -1;
    f->dir_fd = -1;
    f->slot = -1;
    if (*path == '\0') {
        *why = errno_text(ENOENT);
        output_free(f);
        return nullptr;
    }
    if (!place_find(f, path, why))
        return nullptr;
    f->harmless = f->existed && device_harmless(f->target);
    if (f->existed && standard_stream_is(STDERR_FILENO, f->target)) {
        find_failed(f, why, "it is the standard error, which carries the messages");
        return nullptr;
    }
    if (f->existed && standard_stream_is(STDOUT_FILENO, f->target)) {
        if (f->fd >= 0)
            close(f->fd);
        f->fd = -1;
        f->kind = output_kind::standard_output;
        return f;
    }
    if (f->kind != output_kind::replaced)
        return f;
    const size_t name_max = name_max_of(f->dir_fd);
    if (f->name.size() > name_max) {
        find_failed(f, why, errno_text(ENAMETOOLONG));
        return nullptr;
    }
    f->hidden = hidden_template(f->name, name_max);
    if (f->existed) {
        if (const std::string problem = replace_problem(f); !problem.empty()) {
            find_failed(f, why, problem);
            return nullptr;
        }
    }
    return f;
}

bool output_files_same(const output_file* a, const output_file* b) {
    if (a->harmless || b->harmless)
        return false;
    if (a->kind == output_kind::standard_output || b->kind == output_kind::standard_output)
        return a->kind == b->kind;
    if (a->existed != b->existed)
        return false;
    return same_file(a->target, b->target) && (a->existed || a->name == b->name);
}

bool output_file_open(output_file* f, bool by_child, std::string* why) {
    if (f->kind == output_kind::standard_output) {
        f->file = by_child ? nullptr : stdout;
        return true;
    }
    if (f->kind == output_kind::replaced && !replaced_open(f, why))
        return false;
    if (f->fd < 0) {
        f->fd = openat(f->dir_fd, f->name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (f->fd < 0) {
            *why = errno_text(errno);
            return false;
        }
    }
    if (by_child)
        return true;
    f->file = fdopen(f->fd, "w");
    if (f->file == nullptr) {
        *why = errno_text(errno);
        return false;
    }
    return true;
}

int output_file_child_fd(const output_file* f) {
    return f->kind == output_kind::standard_output ? STDOUT_FILENO : f->fd;
}

std::string output_file_child_path(const output_file* f, int child_fd) {
    if (f->kind == output_kind::replaced && !proc_fd_available())
        return f->dir + "/" + f->hidden;
    return "/proc/self/fd/" + std::to_string(child_fd);
}

void output_file_writer_set(output_file* f, pid_t writer) {
    if (f->slot >= 0)
        end_guard_slot_writer(f->slot, writer);
}

bool output_file_write(output_file* f, const void* data, size_t size) {
    if (f->error != 0)
        return false;
    if (size > 0 && std::fwrite(data, 1, size, f->file) != size)
        return output_failed(f, errno);
    return true;
}

bool output_file_printf(output_file* f, const char* format, ...) {
    if (f->error != 0)
        return false;
    va_list args;
    va_start(args, format);
    const int written = std::vfprintf(f->file, format, args);
    const int error = errno;
    va_end(args);
    return written >= 0 || output_failed(f, error);
}

bool output_file_flush(output_file* f) {
    if (f->error != 0)
        return false;
    return f->file == nullptr || std::fflush(f->file) == 0 || output_failed(f, errno);
}

bool output_file_fail(output_file* f, int error) {
    return output_failed(f, error);
}

bool output_files_commit(output_file* const* files, size_t files_nb, size_t* failed) {
    bool blocked = false, renamed_any = false;
    sigset_t old;
    auto give_up = [&](size_t at) {
        *failed = at;
        const int error = files[at]->error;
        for (size_t i = 0; i < files_nb; i++)
            output_file_abandon(files[i]);
        if (blocked && !renamed_any)
            end_guard_release(&old);
        errno = error;
        return false;
    };
    for (size_t i = 0; i < files_nb; i++)
        if (!output_settle(files[i]))
            return give_up(i);
    old = end_guard_hold();
    blocked = true;
    for (size_t i = 0; i < files_nb; i++)
        if (files[i]->kind == output_kind::replaced && !output_name_give(files[i]))
            return give_up(i);
    for (size_t i = 0; i < files_nb; i++) {
        output_file* f = files[i];
        if (f->kind != output_kind::replaced)
            continue;
        if (renameat(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str()) != 0) {
            // Those already renamed stay so, and the signals held: one that came meanwhile must
            // not now say that nothing was replaced.
            output_failed(f, errno);
            return give_up(i);
        }
        end_guard_slot_name(f->slot, nullptr);
        f->hidden.clear();
        renamed_any = true;
    }
    directories_sync(files, files_nb);
    for (size_t i = 0; i < files_nb; i++)
        output_release(files[i]);
    return true;
}

bool output_file_checkpoint(output_file* f) {
    assert(f->kind == output_kind::replaced && f->file != nullptr);
    if (!output_settle(f))
        return false;
    const sigset_t old = end_guard_hold();
    const bool placed = output_name_give(f) &&
                        (renameat(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str()) == 0 ||
                         output_failed(f, errno));
    if (!placed) {
        if (end_guard_slot_named(f->slot))
            unlinkat(f->dir_fd, f->hidden.c_str(), 0);
        end_guard_slot_name(f->slot, nullptr);
        end_guard_release(&old);
        return false;
    }
    end_guard_slot_name(f->slot, nullptr);
    output_file* const placed_files[] = {f};
    directories_sync(placed_files, 1);
    // A new file for the next time, as the first was made.
    std::fclose(f->file);
    f->file = nullptr;
    f->unnamed = false;
    f->hidden = hidden_template(f->name, name_max_of(f->dir_fd));
    std::string why;
    f->fd = data_file_make(f, &why);
    end_guard_release(&old);
    if (f->fd < 0)
        return output_failed(f, errno != 0 ? errno : EIO);
    f->file = fdopen(f->fd, "w");
    return f->file != nullptr || output_failed(f, errno);
}

void output_file_abandon(output_file* f) {
    if (f->slot >= 0 && end_guard_slot_named(f->slot)) {
        const sigset_t old = end_guard_hold();
        unlinkat(f->dir_fd, f->hidden.c_str(), 0);
        end_guard_slot_name(f->slot, nullptr);
        end_guard_release(&old);
    }
    output_release(f);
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

}  // namespace blobule

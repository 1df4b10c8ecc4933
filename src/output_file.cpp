#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "end_guard.h"
#include "output_parts.h"

namespace blobule {

namespace {

// Whether this process may give an unnamed file a name through its descriptor alone
// (linkat with AT_EMPTY_PATH), which takes CAP_DAC_READ_SEARCH.
bool empty_path_link_allowed() {
    static const bool allowed = [] {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        return syscall(SYS_capget, &header, data) == 0 &&
               (data[CAP_DAC_READ_SEARCH / 32].effective & (1u << (CAP_DAC_READ_SEARCH % 32))) != 0;
    }();
    return allowed;
}

bool replaced_open(output_file* f, bool by_child, std::string* why) {
    const sigset_t old = end_guard_hold();
    f->slot = end_guard_slot_take(f->dir_fd);
    if (f->slot < 0) {
        end_guard_release(&old);
        *why = errno_text(EMFILE);
        return false;
    }
    f->fd = data_file_make(f, by_child, why);
    if (f->fd < 0) {
        end_guard_slot_free(f->slot);
        f->slot = -1;
    }
    end_guard_release(&old);
    return f->fd >= 0;
}

}  // namespace

bool proc_fd_available() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Whether an unnamed file can be named at commit: through /proc/self/fd, or through its
// descriptor alone. A child process reopens its file by a path, which only /proc gives it.
bool unnamed_allowed(bool by_child) {
    return proc_fd_available() || (!by_child && empty_path_link_allowed());
}

std::string errno_text(int error) {
    return std::strerror(error);
}

// The longest name the directory's file system takes.
size_t name_max_of(int dir_fd) {
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) == 0 && fs.f_namelen > 0)
        return std::min(static_cast<size_t>(fs.f_namelen), size_t{NAME_MAX});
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

// f failed, for a reason that says more than error's text.
bool output_failed_because(output_file* f, int error, const std::string& reason) {
    if (f->error == 0)
        f->reason = reason;
    return output_failed(f, error);
}

void output_free(output_file* f) {
    if (f->dir_fd >= 0)
        close(f->dir_fd);
    delete f;
}

// A new file in f's directory, named or not, for f's data; its descriptor or -1, why said. A
// file that replaces another starts private, and takes the target's owner, mode and attributes
// once complete; a new target is made as a shell's redirect would make it, with the directory's
// default ACL, or the umask where there is none.
int data_file_make(output_file* f, bool by_child, std::string* why) {
    const mode_t mode = f->existed ? 0600 : 0666;
    if (unnamed_allowed(by_child)) {
        const int fd = openat(f->dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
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
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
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

bool output_file_open(output_file* f, bool by_child, std::string* why) {
    if (f->kind == output_kind::standard_output) {
        f->file = by_child ? nullptr : stdout;
        return true;
    }
    if (f->kind == output_kind::replaced && !replaced_open(f, by_child, why))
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

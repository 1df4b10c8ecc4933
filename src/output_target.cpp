/*
 * Turns an output's path into an output_file that says how it will be written: by replacing a
 * regular file, by writing straight into what is there, or through the standard output.
 * output_file_find fills the struct; place_find walks the symbolic links and hands anything on
 * /proc to descriptor_find, and later checks refuse targets that could not be replaced. No output
 * is made here, and a failure frees the struct and leaves its reason in why. descriptor_find reads
 * standard_closed, so output_files_guard has to run first, before other files are opened.
 */
#include "output_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "case_fold.h"
#include "end_guard.h"
#include "fatal.h"
#include "file_identity.h"
#include "output_parts.h"

namespace blobule {

namespace {

// The standard descriptors found closed at the start, now held by /dev/null for reading.
bool standard_closed[3];

// "d/n" into "d" and "n"; a name alone is in ".", and "/n" in "/".
void path_split(const std::string& path, std::string* dir, std::string* name) {
    // A trailing slash leaves the name empty: "f/" gives "f" and "", which place_find answers with
    // a directory error.
    const size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Frees f, so callers return at once and never touch it again. They build the reason before the
// call, so the close below cannot change the errno it is drawn from.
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
    // The directory is compared by identity, not by spelling, so /dev/fd/5 and /proc/self/fd/5 are
    // both recognised. The thread's own view is a different directory of the same descriptors.
    const bool ours =
        fstat(f->dir_fd, &here) == 0 &&
        ((stat("/proc/self/fd", &own) == 0 && same_file(own, here)) ||
         (stat("/proc/thread-self/fd", &thread_own) == 0 && same_file(thread_own, here))) &&
        !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    if (ours) {
        const int number = std::atoi(name.c_str());
        static const char* const standard_names[] = {"standard input", "standard output",
                                                     "standard error"};
        // output_files_guard has since put /dev/null on such a number, so fstat would find it
        // open; only the record tells that it was closed.
        if (number <= 2 && standard_closed[number])
            return find_failed(f, why, std::string("the ") + standard_names[number] + " is closed");
        if (fstat(number, &f->target) != 0)
            return find_failed(f, why, "descriptor " + name + " is not open");
        const int flags = fcntl(number, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
            return find_failed(f, why, "descriptor " + name + " is open for reading only");
        // A duplicate shares the offset and append mode, yet closing it leaves the original number
        // open. Starting at 3 keeps it off the standard streams.
        f->fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
        if (f->fd < 0)
            return find_failed(f, why, errno_text(errno));
    } else if (stat(path.c_str(), &f->target) != 0) {
        // Anything else on /proc is only looked at here, through its link; f->fd stays -1.
        return find_failed(f, why, errno_text(errno));
    }
    f->existed = true;
    if (S_ISDIR(f->target.st_mode))
        return find_failed(f, why, errno_text(EISDIR));
    return true;
}

// Follows path, one symbolic link at a time, to the directory and name it ends at.
bool place_find(output_file* f, const char* path, std::string* why) {
    std::string text = path;
    for (int hops = 0;; hops++) {
        // hops counts the links followed so far: 40 are accepted, and at 41 the chain is taken for
        // a loop, such as a to b and back to a.
        if (hops > 40)
            return find_failed(f, why, errno_text(ELOOP));
        std::string dir, name;
        path_split(text, &dir, &name);
        if (name.empty() || name == "." || name == "..") {
            // "f/" names a directory: say so when f is none.
            struct stat st;
            // st is filled only when the name is empty, so the next test checks for that again
            // before reading it.
            if (name.empty() && stat(dir.c_str(), &st) != 0)
                return find_failed(f, why, "directory " + dir + ": " + errno_text(errno));
            if (name.empty() && !S_ISDIR(st.st_mode))
                return find_failed(f, why, dir + " is not a directory");
            return find_failed(f, why, errno_text(EISDIR));
        }
        // O_PATH needs no read permission on the directory, and the descriptor keeps later calls
        // on this same directory even if it is renamed.
        f->dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (f->dir_fd < 0)
            return find_failed(f, why, "directory " + dir + ": " + errno_text(errno));
        struct statfs fs;
        // This comes before the link test: a descriptor on /proc looks like a symbolic link, but
        // its text may be no path at all, as with "pipe:[123]".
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
            // With no file to describe, target holds the directory's identity, by which
            // output_files_same compares two files not there yet.
            fstat(f->dir_fd, &f->target);
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t size = readlinkat(f->dir_fd, name.c_str(), link.data(), PATH_MAX);
            if (size < 0)
                return find_failed(f, why, errno_text(errno));
            const std::string to(link.data(), static_cast<size_t>(size));
            // A relative link counts from the directory that holds it: "../c" found in /a/b
            // becomes /a/b/../c.
            text = to[0] == '/' ? to : dir + "/" + to;
            close(f->dir_fd);
            // The next turn may fail before it opens a directory, and cleanup must not then meet a
            // descriptor already closed.
            f->dir_fd = -1;
            continue;
        } else if (S_ISDIR(st.st_mode)) {
            return find_failed(f, why, errno_text(EISDIR));
        } else {
            // Only a regular file is renamed over. A device or a pipe is written in place, since
            // replacing it would leave an ordinary file under its name.
            f->kind = S_ISREG(st.st_mode) ? output_kind::replaced : output_kind::direct;
            f->existed = true;
            f->target = st;
        }
        f->dir = dir;
        f->name = name;
        return true;
    }
}

}  // namespace

std::string target_replace_problem(const output_file* f, const struct stat& target) {
    // A rename asks for rights on the directory alone, so without this a read-only file would be
    // replaced. AT_EACCESS judges by the effective user, as an open would.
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
    // In a sticky directory such as /tmp, only root and the owners of the file or the directory
    // may rename over it.
    if (me != 0 && fstat(f->dir_fd, &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        target.st_uid != me && dir.st_uid != me)
        return "it belongs to another user in a sticky directory, where only they may replace it";
    // The name may hold something else by now: O_NONBLOCK avoids waiting on a pipe and O_NOFOLLOW
    // refuses a link.
    const int fd = openat(f->dir_fd, f->name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    int flags = 0;
    // A file that cannot be read, or a file system without these flags, leaves known false and
    // counts as no problem.
    const bool known = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    if (known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0)
        return "it is append-only or immutable, so it cannot be replaced";
    return "";
}

// A standard number left closed would go to the next file opened, and text printed to that stream
// would land in it.
void output_files_guard() {
    // In order: /dev/null takes the lowest free descriptor, the one found closed.
    for (int fd = 0; fd <= 2; fd++) {
        standard_closed[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (standard_closed[fd])
            open("/dev/null", O_RDONLY);
    }
    end_guard_install();
}

output_file* output_file_find(const char* path, std::string* why) {
    auto* f = new (std::nothrow) output_file{};
    FATAL_UNLESS("output_file", "output_file_find", f != nullptr);
    // Zero is a valid descriptor, the standard input, so the zeroed struct needs -1 to mean none.
    f->fd = -1;
    f->dir_fd = -1;
    f->old_fd = -1;
    f->slot = -1;
    // Left to place_find, an empty path would split into "." and an empty name and be reported as
    // a directory.
    if (*path == '\0') {
        *why = errno_text(ENOENT);
        output_free(f);
        return nullptr;
    }
    if (!place_find(f, path, why))
        return nullptr;
    f->harmless = f->existed && device_harmless(f->target);
    // Tested before the standard output because one file may be both, as with 2>&1, and messages
    // would then mix with the data.
    if (f->existed && standard_stream_is(STDERR_FILENO, f->target)) {
        if (standard_stream_is(STDOUT_FILENO, f->target))
            find_failed(f, why,
                        isatty(STDERR_FILENO) == 1
                            ? "the standard output is the terminal that the messages go to, "
                              "on the standard error"
                            : "the standard output goes where the standard error does, which "
                              "carries the messages");
        else
            find_failed(f, why, "it is the standard error, which carries the messages");
        return nullptr;
    }
    // However the path was spelled, a target that is the standard output's file is written through
    // that stream; a duplicate made for /dev/fd/1 is not needed.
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
        if (const std::string problem = target_replace_problem(f, f->target); !problem.empty()) {
            find_failed(f, why, problem);
            return nullptr;
        }
    }
    return f;
}

bool output_files_same(const output_file* a, const output_file* b) {
    if (a->harmless || b->harmless)
        return false;
    // output_file_find has already turned every path to the standard output's file into this kind,
    // so a different kind means a different file.
    if (a->kind == output_kind::standard_output || b->kind == output_kind::standard_output)
        return a->kind == b->kind;
    if (a->existed != b->existed || !same_file(a->target, b->target))
        return false;
    // Existing targets were matched by identity, so two hard links count as one file. Missing ones
    // share a directory here, and their names decide, including "Out.png" against "out.png" where
    // the directory folds case.
    return a->existed || a->name == b->name || names_fold_together(a->dir_fd, a->name, b->name);
}

}  // namespace blobule

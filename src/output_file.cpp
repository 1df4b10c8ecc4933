#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "end_guard.h"
#include "fatal.h"
#include "file_identity.h"

namespace blobule {

namespace {

// The standard descriptors found closed at the start, now held by /dev/null for reading.
bool standard_closed[3];

bool proc_fd_available() {
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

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

// Whether an unnamed file can be named at commit: through /proc/self/fd, or through its
// descriptor alone. A child process reopens its file by a path, which only /proc gives it.
bool unnamed_allowed(bool by_child) {
    return proc_fd_available() || (!by_child && empty_path_link_allowed());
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
        static const char* const standard_names[] = {"standard input", "standard output",
                                                     "standard error"};
        if (number <= 2 && standard_closed[number])
            return find_failed(f, why, std::string("the ") + standard_names[number] + " is closed");
        if (fstat(number, &f->target) != 0)
            return find_failed(f, why, "descriptor " + name + " is not open");
        const int flags = fcntl(number, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
            return find_failed(f, why, "descriptor " + name + " is open for reading only");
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
std::string replace_problem(const output_file* f, const struct stat& target) {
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
        target.st_uid != me && dir.st_uid != me)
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
        if (name.empty() || name == "." || name == "..") {
            // "f/" names a directory: say so when f is none.
            struct stat st;
            if (name.empty() && stat(dir.c_str(), &st) != 0)
                return find_failed(f, why, "directory " + dir + ": " + errno_text(errno));
            if (name.empty() && !S_ISDIR(st.st_mode))
                return find_failed(f, why, dir + " is not a directory");
            return find_failed(f, why, errno_text(EISDIR));
        }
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

// Whether the directory dir_fd takes the names a and b, neither there yet, for one file, as a
// directory that folds case does: asked of the directory itself, through a hidden probe made
// under a's name and looked for under b's. Names too long to add a probe's mark to are
// compared without their letters' case, if a short probe shows that the directory folds it.
bool names_fold_together(int dir_fd, const std::string& a, const std::string& b) {
    // Letters are the only ASCII that any folding joins: two ASCII names that differ otherwise
    // are two files on every folder, and need no probe.
    auto ascii = [](const std::string& name) {
        return std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b) && strcasecmp(a.c_str(), b.c_str()) != 0)
        return false;
    const size_t mark = 8;  // ".XXXXXX."
    const bool own =
        a.size() + mark <= name_max_of(dir_fd) && b.size() + mark <= name_max_of(dir_fd);
    const sigset_t old = end_guard_hold();
    int fd = -1;
    std::string made_name, looked_for;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        const std::string tag = hidden_draw(own ? ".XXXXXX." : ".XXXXXX.case-probe");
        made_name = own ? tag + a : tag;
        looked_for = own ? tag + b : tag;
        if (!own)
            for (char& c : looked_for)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fd = openat(dir_fd, made_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    struct stat made, found;
    const bool one = fd >= 0 && fstat(fd, &made) == 0 &&
                     fstatat(dir_fd, looked_for.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                     same_file(made, found);
    if (fd >= 0) {
        unlinkat(dir_fd, made_name.c_str(), 0);
        close(fd);
    }
    end_guard_release(&old);
    return own ? one : one && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// f failed, for a reason that says more than error's text.
bool output_failed_because(output_file* f, int error, const std::string& reason) {
    if (f->error == 0)
        f->reason = reason;
    return output_failed(f, error);
}

// The extended attributes of the file at path, names and values, in xattr_copy's order.
bool attribute_read(const std::string& path, const char* name, std::vector<char>* value) {
    for (;;) {
        const ssize_t size = lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return false;
        value->resize(static_cast<size_t>(size));
        const ssize_t got = lgetxattr(path.c_str(), name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// The extended attributes of the target at path on f's file, its ACL among them, and no ACL
// that the target lacks (one inherited from the directory's default). The security modules'
// own are left to them: they label a new file themselves, and any write to a file drops its
// capabilities. False, with f's error and reason set, when one cannot be kept.
bool attributes_keep(output_file* f, const std::string& path) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP || errno == ENOENT)
                return true;
            return output_failed_because(
                f, errno, "cannot read its extended attributes: " + errno_text(errno));
        }
        names.resize(static_cast<size_t>(size));
        const ssize_t got = llistxattr(path.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return output_failed_because(
                f, errno, "cannot read its extended attributes: " + errno_text(errno));
    }
    constexpr const char* acl_name = "system.posix_acl_access";
    bool acl = false;
    std::vector<char> value;
    for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        if (std::strncmp(name, "security.", 9) == 0)
            continue;
        acl = acl || std::strcmp(name, acl_name) == 0;
        if (!attribute_read(path, name, &value)) {
            if (errno == ENODATA)
                continue;
            return output_failed_because(
                f, errno,
                std::string("cannot read its attribute ") + name + ": " + errno_text(errno));
        }
        if (fsetxattr(f->fd, name, value.data(), value.size(), 0) != 0)
            return output_failed_because(
                f, errno,
                std::string("cannot keep its attribute ") + name + ": " + errno_text(errno));
    }
    if (!acl && fremovexattr(f->fd, acl_name) != 0 && errno != ENODATA && errno != ENOTSUP)
        return output_failed_because(f, errno,
                                     "cannot keep it without an ACL: " + errno_text(errno));
    return true;
}

// The data complete and safe on disk. A file that replaces another takes its owner, where the
// program may keep it (root may keep any owner, others their own groups), its mode and its
// extended attributes, as the target has them now; a new target has what it was made with.
// f->error and false otherwise.
bool output_complete(output_file* f) {
    if (f->kind == output_kind::standard_output && !output_stream_flush(stdout))
        return output_failed(f, errno);
    if (f->file != nullptr && std::fflush(f->file) != 0)
        return output_failed(f, errno);
    if (f->error != 0)
        return false;
    if (f->kind != output_kind::replaced)
        return true;
    struct stat now;
    const bool there =
        fstatat(f->dir_fd, f->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode);
    if (there || f->existed) {
        const struct stat& target = there ? now : f->target;
        if (fchown(f->fd, target.st_uid, target.st_gid) != 0 &&
            fchown(f->fd, static_cast<uid_t>(-1), target.st_gid) != 0) {
        }
        if (fchmod(f->fd, target.st_mode & 07777) != 0)
            return output_failed(f, errno);
        if (there && !attributes_keep(f, f->dir + "/" + f->name))
            return false;
    }
    if (fsync(f->fd) != 0)
        return output_failed(f, errno);
    return true;
}

// What has come in the way of f's target since it was found, or an empty string. What the
// placement needs (whether the target is there, a hidden name to link it under) is found now,
// so that nothing but the links and renames stand between the first and the last.
std::string target_recheck(output_file* f) {
    if (faccessat(f->dir_fd, ".", W_OK, AT_EACCESS) != 0)
        return f->dir + " can no longer be written: " + errno_text(errno);
    struct stat now;
    f->present = fstatat(f->dir_fd, f->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (f->unnamed)
        f->hidden_drawn = hidden_draw(f->hidden);
    if (!f->present)
        return "";
    if (f->exclusive)
        return f->dir + "/" + f->name + " is there already";
    // Held open, the old file is only unnamed when its hidden name goes, and freed once the
    // commit is over.
    f->old_fd = openat(f->dir_fd, f->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (S_ISDIR(now.st_mode))
        return errno_text(EISDIR);
    if (!S_ISREG(now.st_mode))
        return "it is no longer a regular file, and would be replaced by one";
    return replace_problem(f, now);
}

// Gives f's unnamed file the name in its directory; 0, or why not. Through the descriptor
// alone where the process may, through /proc otherwise.
int data_link(const output_file* f, const char* name) {
    if (linkat(f->fd, "", f->dir_fd, name, AT_EMPTY_PATH) == 0)
        return 0;
    int error = errno;
    if ((error == ENOENT || error == EPERM) && proc_fd_available()) {
        const std::string source = "/proc/self/fd/" + std::to_string(f->fd);
        error =
            linkat(AT_FDCWD, source.c_str(), f->dir_fd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    return error;
}

// The unnamed file linked under a hidden name, which the cleanup removes.
bool hidden_link(output_file* f) {
    const std::string pattern = f->hidden;
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string name =
            attempt == 0 && !f->hidden_drawn.empty() ? f->hidden_drawn : hidden_draw(pattern);
        end_guard_slot_name(f->slot, name.c_str());
        const int error = data_link(f, name.c_str());
        if (error == 0) {
            f->hidden = name;
            f->unnamed = false;
            return true;
        }
        end_guard_slot_name(f->slot, nullptr);
        if (error != EEXIST)
            return output_failed(f, error);
    }
    return output_failed(f, EEXIST);
}

bool placed(output_file* f, output_placement how) {
    f->placement = how;
    if (how != output_placement::exchanged) {
        end_guard_slot_name(f->slot, nullptr);
        f->hidden.clear();
    }
    return true;
}

// The hidden name moved onto the target's, which must not exist yet.
bool hidden_rename_new(output_file* f) {
    if (renameat2(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str(), RENAME_NOREPLACE) == 0)
        return placed(f, output_placement::created);
    if (errno != EINVAL)
        return false;
    // A link refuses a name that is taken, where a rename would replace it.
    if (f->exclusive) {
        if (linkat(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str(), 0) != 0)
            return false;
        unlinkat(f->dir_fd, f->hidden.c_str(), 0);
        return placed(f, output_placement::created);
    }
    // A file system that cannot refuse to replace.
    if (renameat(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str()) == 0)
        return placed(f, output_placement::created);
    return false;
}

// The hidden name and the target's swapped: the target gets the new file, and the hidden name
// keeps the old one until every output is in place. Where the file system cannot swap two
// names, the rename of old, which loses the old file.
bool hidden_exchange(output_file* f) {
    if (renameat2(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT)
            return hidden_rename_new(f);
        if (errno != EINVAL)
            return false;
        if (renameat(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str()) != 0)
            return false;
        return placed(f, output_placement::overwritten);
    }
    // A swap takes a directory as well: one made since the check goes back.
    struct stat old;
    if (fstatat(f->dir_fd, f->hidden.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(old.st_mode)) {
        renameat2(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str(), RENAME_EXCHANGE);
        errno = EISDIR;
        return false;
    }
    return placed(f, output_placement::exchanged);
}

// f's complete file in its target's place, the old target kept as hidden_exchange says. A new
// target that an unnamed file takes is linked under its name at once. False, with f's error
// set, when it could not be put there.
bool output_place(output_file* f) {
    bool exists = f->present;
    if (!exists && f->unnamed) {
        const int error = data_link(f, f->name.c_str());
        if (error == 0) {
            f->unnamed = false;
            return placed(f, output_placement::created);
        }
        if (error != EEXIST)
            return output_failed(f, error);
        exists = true;
    }
    if (exists && f->exclusive)
        return output_failed(f, EEXIST);
    if (f->unnamed && !hidden_link(f))
        return false;
    if (!exists && hidden_rename_new(f))
        return true;
    if (!exists && errno != EEXIST)
        return output_failed(f, errno);
    if (f->exclusive)
        return output_failed(f, EEXIST);
    return hidden_exchange(f) || output_failed(f, errno);
}

// f's target as it was before output_place; false where that cannot be, as after a rename
// that replaced it.
bool output_unplace(output_file* f) {
    switch (f->placement) {
        case output_placement::exchanged:
            if (renameat2(f->dir_fd, f->hidden.c_str(), f->dir_fd, f->name.c_str(),
                          RENAME_EXCHANGE) != 0)
                return false;
            break;
        case output_placement::created: {
            struct stat mine, there;
            if (fstat(f->fd, &mine) != 0 ||
                fstatat(f->dir_fd, f->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                !same_file(mine, there) || unlinkat(f->dir_fd, f->name.c_str(), 0) != 0)
                return false;
            break;
        }
        case output_placement::overwritten:
            return false;
        case output_placement::none:
            break;
    }
    f->placement = output_placement::none;
    return true;
}

void output_release(output_file* f) {
    if (f->old_fd >= 0)
        close(f->old_fd);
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

// The new names survive a power cut: each directory written to, synced once.
void directories_sync(output_file* const* files, size_t files_nb) {
    for (size_t i = 0; i < files_nb; i++) {
        if (files[i]->kind != output_kind::replaced)
            continue;
        struct stat dir, earlier;
        bool synced = false;
        for (size_t j = 0; j < i && !synced && fstat(files[i]->dir_fd, &dir) == 0; j++)
            synced = files[j]->kind == output_kind::replaced &&
                     fstat(files[j]->dir_fd, &earlier) == 0 && same_file(dir, earlier);
        if (synced)
            continue;
        const int fd = openat(files[i]->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
}

}  // namespace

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
    f->fd = -1;
    f->dir_fd = -1;
    f->old_fd = -1;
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
        if (const std::string problem = replace_problem(f, f->target); !problem.empty()) {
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
    if (a->existed != b->existed || !same_file(a->target, b->target))
        return false;
    return a->existed || a->name == b->name || names_fold_together(a->dir_fd, a->name, b->name);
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

bool output_files_commit(output_file* const* files, size_t files_nb, size_t* failed,
                         std::string* why) {
    bool held = false, kept_any = false;
    sigset_t old;
    auto give_up = [&](size_t at) {
        *failed = at;
        const int error = files[at]->error;
        if (why != nullptr)
            *why = files[at]->reason.empty() ? errno_text(error) : files[at]->reason;
        for (size_t i = 0; i < files_nb; i++)
            output_file_abandon(files[i]);
        if (held && !kept_any)
            end_guard_release(&old);
        errno = error;
        return false;
    };
    for (size_t i = 0; i < files_nb; i++)
        if (!output_complete(files[i]))
            return give_up(i);
    old = end_guard_hold();
    held = true;
    for (size_t i = 0; i < files_nb; i++)
        if (files[i]->kind == output_kind::replaced)
            if (const std::string problem = target_recheck(files[i]); !problem.empty()) {
                output_failed_because(files[i], EEXIST, problem);
                return give_up(i);
            }
    for (size_t i = 0; i < files_nb; i++) {
        if (files[i]->kind != output_kind::replaced || output_place(files[i]))
            continue;
        // Those before go back as they were, where they can; one that cannot stays replaced,
        // and the signals held: one that came meanwhile must not say that nothing was.
        for (size_t j = i; j-- > 0;)
            kept_any = !output_unplace(files[j]) || kept_any;
        return give_up(i);
    }
    // Every output is in place: the old files go.
    for (size_t i = 0; i < files_nb; i++)
        if (files[i]->placement == output_placement::exchanged) {
            unlinkat(files[i]->dir_fd, files[i]->hidden.c_str(), 0);
            end_guard_slot_name(files[i]->slot, nullptr);
            files[i]->hidden.clear();
        }
    directories_sync(files, files_nb);
    for (size_t i = 0; i < files_nb; i++)
        output_release(files[i]);
    return true;
}

bool output_file_checkpoint(output_file* f) {
    assert(f->kind == output_kind::replaced && f->file != nullptr);
    if (!output_complete(f))
        return false;
    const sigset_t old = end_guard_hold();
    bool in_place = false;
    if (const std::string problem = target_recheck(f); !problem.empty())
        output_failed_because(f, EEXIST, problem);
    else
        in_place = output_place(f);
    // Alone, it has no other output to wait for: the old file goes at once, or, when f could
    // not be put in place, whatever name f's own data got.
    if (end_guard_slot_named(f->slot))
        unlinkat(f->dir_fd, f->hidden.c_str(), 0);
    end_guard_slot_name(f->slot, nullptr);
    if (f->old_fd >= 0)
        close(f->old_fd);
    f->old_fd = -1;
    f->placement = output_placement::none;
    if (!in_place) {
        end_guard_release(&old);
        return false;
    }
    output_file* const placed_files[] = {f};
    directories_sync(placed_files, 1);
    // A new file for the next time, made as the first was.
    std::fclose(f->file);
    f->file = nullptr;
    f->unnamed = false;
    f->hidden = hidden_template(f->name, name_max_of(f->dir_fd));
    f->hidden_drawn.clear();
    std::string why;
    f->fd = data_file_make(f, false, &why);
    const int error = errno;
    end_guard_release(&old);
    if (f->fd < 0)
        return output_failed_because(f, error != 0 ? error : EIO, why);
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

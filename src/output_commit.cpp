#include "output_commit.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <string>

#include "end_guard.h"
#include "file_identity.h"
#include "output_metadata.h"
#include "output_parts.h"
#include "output_target.h"

namespace blobule {

namespace {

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
    return target_replace_problem(f, now);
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

// The commit given up at files[at]: every output released, its reason said.
bool commit_failed(output_file* const* files, size_t files_nb, size_t at, size_t* failed,
                   std::string* why) {
    *failed = at;
    const int error = files[at]->error;
    if (why != nullptr)
        *why = files[at]->reason.empty() ? errno_text(error) : files[at]->reason;
    for (size_t i = 0; i < files_nb; i++)
        output_file_abandon(files[i]);
    errno = error;
    return false;
}

}  // namespace

bool output_files_complete(output_file* const* files, size_t files_nb, size_t* failed,
                           std::string* why) {
    for (size_t i = 0; i < files_nb; i++)
        if (!output_complete(files[i]))
            return commit_failed(files, files_nb, i, failed, why);
    return true;
}

bool output_files_place(output_file* const* files, size_t files_nb, size_t* failed,
                        std::string* why, bool* replaced) {
    bool kept_any = false;
    const sigset_t old = end_guard_hold();
    auto give_up = [&](size_t at) {
        commit_failed(files, files_nb, at, failed, why);
        const int error = errno;
        end_guard_release(&old);
        if (replaced != nullptr)
            *replaced = kept_any;
        errno = error;
        return false;
    };
    for (size_t i = 0; i < files_nb; i++)
        if (files[i]->kind == output_kind::replaced)
            if (const std::string problem = target_recheck(files[i]); !problem.empty()) {
                output_failed_because(files[i], EEXIST, problem);
                return give_up(i);
            }
    for (size_t i = 0; i < files_nb; i++) {
        if (files[i]->kind != output_kind::replaced || output_place(files[i]))
            continue;
        // Those before go back as they were, where they can; one that cannot stays replaced.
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
    end_guard_release(&old);
    if (replaced != nullptr)
        *replaced = true;
    return true;
}

bool output_files_commit(output_file* const* files, size_t files_nb, size_t* failed,
                         std::string* why) {
    return output_files_complete(files, files_nb, failed, why) &&
           output_files_place(files, files_nb, failed, why);
}

bool output_file_place_free(output_file* f, const std::function<std::string(int32_t)>& name_of,
                            int32_t names_nb, std::string* placed, std::string* why) {
    assert(f->kind == output_kind::replaced);
    size_t failed = 0;
    output_file* const files[] = {f};
    if (!output_files_complete(files, 1, &failed, why))
        return false;
    f->exclusive = true;
    const sigset_t old = end_guard_hold();
    for (int32_t copy = 1; copy <= names_nb; copy++) {
        f->name = name_of(copy);
        f->error = 0;
        f->reason.clear();
        f->present = false;
        // A name taken, when looked at or as the file takes it, gives way to the next.
        if (const std::string problem = target_recheck(f); !problem.empty()) {
            if (f->present)
                continue;
            output_failed_because(f, EACCES, problem);
            break;
        }
        if (output_place(f)) {
            *placed = f->name;
            directories_sync(files, 1);
            output_release(f);
            end_guard_release(&old);
            return true;
        }
        if (f->error != EEXIST)
            break;
    }
    if (f->error == 0 || f->error == EEXIST) {
        f->error = 0;
        f->reason.clear();
        output_failed_because(
            f, EEXIST, "that name and the " + std::to_string(names_nb - 1) + " after it are taken");
    }
    commit_failed(files, 1, 0, &failed, why);
    const int error = errno;
    end_guard_release(&old);
    errno = error;
    return false;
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

}  // namespace blobule

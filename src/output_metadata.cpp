#include "output_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output_parts.h"

namespace blobule {

namespace {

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

}  // namespace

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

}  // namespace blobule

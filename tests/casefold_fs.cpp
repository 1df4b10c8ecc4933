// A folder that folds case, for the tests: a FUSE file system that passes every call to a
// backing directory, under each name's lower-case form, as a FAT file system or an ext4
// directory with casefold takes "OUT.txt" and "out.txt" for one file. With
// CASEFOLD_FS_NO_RENAME_FLAGS set it cannot swap two names, nor refuse to replace one, as
// many network file systems cannot.
//
//   casefold_fs <backing directory> <mount point> [FUSE options, such as -f]
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string backing;

std::string folded(const char* path) {
    std::string name = backing + path;
    for (size_t i = backing.size(); i < name.size(); i++)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

int result(int value) {
    return value < 0 ? -errno : value;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr)
        return result(fstat(static_cast<int>(fi->fh), st));
    return result(lstat(folded(path).c_str(), st));
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    DIR* d = opendir(folded(path).c_str());
    if (d == nullptr)
        return -errno;
    while (const dirent* e = readdir(d))
        fill(buffer, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(d);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    const int fd = open(folded(path).c_str(), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = open(folded(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(pread(static_cast<int>(fi->fh), buffer, size, offset)));
}

int fs_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return result(static_cast<int>(pwrite(static_cast<int>(fi->fh), buffer, size, offset)));
}

int fs_release(const char*, fuse_file_info* fi) {
    close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char*, int, fuse_file_info* fi) {
    return result(fsync(static_cast<int>(fi->fh)));
}

int fs_unlink(const char* path) {
    return result(unlink(folded(path).c_str()));
}

int fs_mkdir(const char* path, mode_t mode) {
    return result(mkdir(folded(path).c_str(), mode));
}

int fs_rmdir(const char* path) {
    return result(rmdir(folded(path).c_str()));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    static const bool no_flags = std::getenv("CASEFOLD_FS_NO_RENAME_FLAGS") != nullptr;
    if (flags != 0 && no_flags)
        return -EINVAL;
    return result(renameat2(AT_FDCWD, folded(from).c_str(), AT_FDCWD, folded(to).c_str(), flags));
}

int fs_link(const char* from, const char* to) {
    return result(link(folded(from).c_str(), folded(to).c_str()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi != nullptr)
        return result(fchmod(static_cast<int>(fi->fh), mode));
    return result(chmod(folded(path).c_str(), mode));
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fi != nullptr)
        return result(fchown(static_cast<int>(fi->fh), uid, gid));
    return result(lchown(folded(path).c_str(), uid, gid));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi != nullptr)
        return result(ftruncate(static_cast<int>(fi->fh), size));
    return result(truncate(folded(path).c_str(), size));
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info*) {
    return result(utimensat(AT_FDCWD, folded(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int fs_statfs(const char* path, struct statvfs* st) {
    return result(statvfs(folded(path).c_str(), st));
}

// The backing files' own inode numbers: two names of one file show as one, as they do on a
// folder that folds case; and nothing cached, so that each name is looked up as it is.
void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fs_access(const char* path, int mode) {
    return result(access(folded(path).c_str(), mode));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: casefold_fs <backing directory> <mount point> [options]\n");
        return 2;
    }
    backing = argv[1];
    fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.unlink = fs_unlink;
    ops.mkdir = fs_mkdir;
    ops.rmdir = fs_rmdir;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.statfs = fs_statfs;
    ops.access = fs_access;
    ops.init = fs_init;
    // The mount point and the options after it, without the backing directory.
    argv[1] = argv[0];
    return fuse_main(argc - 1, argv + 1, &ops, nullptr);
}

// A case-folding FUSE folder for the tests (tests/casefold_fs.cpp), where the build has one.
#pragma once

#ifdef BLOBULE_CASEFOLD_FS
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// A case-folding FUSE folder over a backing directory, mounted for as long as it lives; one
// that cannot swap two names when told to. mounted is false, having said why, where none can
// be made.
struct fuse_folder {
    std::string backing, at;
    pid_t daemon = -1;
    bool mounted = false;

    fuse_folder(const std::string& backing_dir, const std::string& mount_point, bool no_swap)
        : backing(backing_dir), at(mount_point) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            std::fprintf(stderr, "SKIPPED: no /dev/fuse to mount a FUSE folder with\n");
            return;
        }
        mkdir(backing.c_str(), 0755);
        mkdir(at.c_str(), 0755);
        struct stat outside, inside;
        stat(backing.c_str(), &outside);
        daemon = fork();
        if (daemon == 0) {
            if (no_swap)
                setenv("CASEFOLD_FS_NO_RENAME_FLAGS", "1", 1);
            execl(BLOBULE_CASEFOLD_FS, BLOBULE_CASEFOLD_FS, backing.c_str(), at.c_str(), "-f", "-s",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !mounted; i++) {
            mounted = stat(at.c_str(), &inside) == 0 && inside.st_dev != outside.st_dev;
            if (!mounted)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!mounted)
            std::fprintf(stderr, "SKIPPED: the FUSE folder could not be mounted\n");
    }
    ~fuse_folder() {
        if (mounted)
            umount2(at.c_str(), MNT_DETACH);
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
};
#endif

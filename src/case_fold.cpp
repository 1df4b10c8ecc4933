/*
 * Creates an empty file under one spelling, looks it up under the other and compares the two
 * identities; a probe that can't be made or found answers false.
 */
#include "case_fold.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "end_guard.h"
#include "file_identity.h"
#include "output_parts.h"

namespace blobule {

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
    // Both names must fit: with a limit of 255, a 250-byte name comes to 258, so the short probe
    // serves for both.
    const bool own =
        a.size() + mark <= name_max_of(dir_fd) && b.size() + mark <= name_max_of(dir_fd);
    const sigset_t old = end_guard_hold();
    int fd = -1;
    std::string made_name, looked_for;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        const std::string tag = hidden_draw(own ? ".XXXXXX." : ".XXXXXX.case-probe");
        made_name = own ? tag + a : tag;
        looked_for = own ? tag + b : tag;
        // The fixed suffix has letters, so the upper-cased spelling differs whatever was drawn.
        if (!own)
            for (char& c : looked_for)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        fd = openat(dir_fd, made_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    0600);
        // Only a name already taken is worth another draw.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    struct stat made, found;
    const bool one = fd >= 0 && fstat(fd, &made) == 0 &&
                     fstatat(dir_fd, looked_for.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                     same_file(made, found);
    if (fd >= 0) {
        // O_EXCL guarantees that this call created the file it removes.
        unlinkat(dir_fd, made_name.c_str(), 0);
        close(fd);
    }
    end_guard_release(&old);
    // The short probe shows folding but carries neither name, so strcasecmp must match them too.
    return own ? one : one && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace blobule

// Whether a folder takes two names for one file, as a folder that folds case does (FAT, an
// ext4 casefold directory), asked of the folder itself.
#pragma once

#include <string>

namespace blobule {

// Whether the directory dir_fd takes the names a and b, neither there yet, for one file, as a
// directory that folds case does: asked of the directory itself, through a hidden probe made
// under a's name and looked for under b's. Names too long to add a probe's mark to are
// compared without their letters' case, if a short probe shows that the directory folds it.
bool names_fold_together(int dir_fd, const std::string& a, const std::string& b);

}  // namespace blobule

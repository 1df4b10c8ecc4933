// Whether a folder takes two new names for one file, asked of the folder itself.
#include "case_fold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fuse_folder.h"
#include "headless_run.h"

using namespace blobule;
using namespace blobule::runs;

namespace {

struct fold_case {
    const char* what;
    std::string a, b;
    bool folded;  // on a folder that folds case
};

// Each pair asked of the folder at dir, which must be left as it was found.
void expect_folds(const std::string& dir, bool folds) {
    const std::string long_name(240, 'n');
    const fold_case cases[] = {
        {"names that differ in case", "OUT.txt", "out.txt", true},
        {"names too long for a probe of their own", long_name + "A.txt", long_name + "a.txt", true},
        // Asked of the folder, as ASCII alone cannot tell: the test's folder folds ASCII letters.
        {"names that are not all ASCII", "\xc3\xa9t\xc3\xa9-A.csv", "\xc3\xa9t\xc3\xa9-a.csv",
         true},
        {"two names", "OUT.txt", "other.txt", false},
    };
    const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0) << dir;
    for (const fold_case& c : cases) {
        EXPECT_EQ(names_fold_together(dir_fd, c.a, c.b), folds && c.folded) << c.what;
        EXPECT_EQ(directory_entries(dir), strings{"kept"}) << c.what << ": the probe stayed";
    }
    close(dir_fd);
}

}  // namespace

// A folder that tells case apart takes each name for a file of its own.
TEST(case_fold, a_plain_folder_keeps_every_name_apart) {
    const scratch s;
    std::ofstream(s.path("kept")) << "kept\n";
    expect_folds(s.dir, false);
}

// A folder that folds case (a FUSE one made for the test) takes names that differ in case
// alone for one, the long ones and those beyond ASCII among them.
TEST(case_fold, a_folder_that_folds_case_joins_names_that_differ_in_case) {
#ifndef BLOBULE_CASEFOLD_FS
    GTEST_SKIP() << "built without libfuse3-dev, so no case-folding folder can be made";
#else
    const scratch s;
    const fuse_folder mount(s.path("backing"), s.path("folding"), false);
    if (!mount.mounted)
        GTEST_SKIP() << "no case-folding folder can be made here";
    std::ofstream(mount.at + "/kept") << "kept\n";
    expect_folds(mount.at, true);
#endif
}

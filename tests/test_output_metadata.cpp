// What an output takes from the target it replaces, before it takes its place.
#include "output_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "headless_run.h"
#include "output_file.h"

using namespace blobule;
using namespace blobule::runs;

namespace {

output_file* opened(const std::string& path) {
    std::string why;
    output_file* f = output_file_find(path.c_str(), &why);
    EXPECT_NE(f, nullptr) << why;
    if (f != nullptr) {
        EXPECT_TRUE(output_file_open(f, false, &why)) << why;
    }
    return f;
}

mode_t mode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// A file that replaces another takes its mode once complete, and the target stays as it was
// until the commit; a new target keeps what the umask gave it.
TEST(output_metadata, a_complete_output_takes_its_targets_mode) {
    const scratch s;
    const std::string target = s.path("run.state");
    std::ofstream(target) << "earlier\n";
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    output_file* f = opened(target);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mode_of(f->fd), 0600u) << "private while it is written";
    output_file_printf(f, "later\n");
    ASSERT_TRUE(output_complete(f)) << f->reason;
    EXPECT_EQ(mode_of(f->fd), 0640u);
    EXPECT_EQ(file_text(target), "earlier\n");
    output_file_abandon(f);

    const mode_t mask = umask(027);
    output_file* fresh = opened(s.path("new.state"));
    umask(mask);
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(output_complete(fresh)) << fresh->reason;
    EXPECT_EQ(mode_of(fresh->fd), 0640u);
    output_file_abandon(fresh);
    EXPECT_EQ(directory_entries(s.dir), strings{"run.state"});
}

// And its extended attributes, where the file system keeps a user's.
TEST(output_metadata, a_complete_output_takes_its_targets_attributes) {
    const scratch s;
    const std::string target = s.path("run.state");
    std::ofstream(target) << "earlier\n";
    if (setxattr(target.c_str(), "user.note", "kept", 4, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    output_file* f = opened(target);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(output_complete(f)) << f->reason;
    char value[16] = {};
    EXPECT_EQ(fgetxattr(f->fd, "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    output_file_abandon(f);
}

// An output whose writing failed is not complete: its first failure stands.
TEST(output_metadata, a_failed_output_is_never_complete) {
    const scratch s;
    output_file* f = opened(s.path("run.state"));
    ASSERT_NE(f, nullptr);
    output_file_fail(f, ENOSPC);
    EXPECT_FALSE(output_complete(f));
    EXPECT_EQ(f->error, ENOSPC);
    output_file_abandon(f);
}

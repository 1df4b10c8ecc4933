/*
 * Checks that two output paths are judged to be one file exactly when writing both would overwrite
 * the same data. A scratch directory is filled with hard, symbolic and dangling links, then a
 * table of path pairs is run through find, compare and abandon. The directory listing at the end
 * shows that none of this left a file behind.
 */
#include "file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "headless_run.h"
#include "output_file.h"

using namespace blobule;

TEST(output_files_same, one_file_however_it_is_named) {
    const runs::scratch d;
    std::ofstream(d.path("a")) << "a";
    std::ofstream(d.path("b")) << "b";
    ASSERT_EQ(mkdir(d.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(link(d.path("a").c_str(), d.path("hard").c_str()), 0);
    ASSERT_EQ(symlink("a", d.path("soft").c_str()), 0);
    // Nothing ever creates "nowhere", so its pair has to match with no existing file to compare.
    ASSERT_EQ(symlink("nowhere", d.path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", d.path("sub-link").c_str()), 0);
    // Stays open until the loop is done, because the two names built from its number resolve only
    // while it is open. Without O_TRUNC, the file keeps its contents.
    const int a_fd = open(d.path("a").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(a_fd, 0);
    const std::string a_by_fd = "/dev/fd/" + std::to_string(a_fd);
    const std::string a_by_proc = "/proc/self/fd/" + std::to_string(a_fd);
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {d.path("a"), d.path("a"), true},
        {d.path("a"), d.path("./a"), true},
        {d.path("a"), d.dir + "//a", true},
        {d.path("a"), d.path("sub/../a"), true},
        {d.path("a"), d.path("hard"), true},
        {d.path("soft"), d.path("a"), true},
        {d.path("a"), d.path("b"), false},
        {d.path("new"), d.path("./new"), true},
        {d.path("new"), d.path("sub/../new"), true},
        {d.path("new"), d.path("sub/new"), false},
        {d.path("sub/new"), d.path("sub-link/new"), true},
        {d.path("a"), d.path("new"), false},
        // A dangling link creates the file it names.
        {d.path("dangling"), d.path("nowhere"), true},
        // What a descriptor has open, named through /dev/fd or /proc.
        {a_by_fd, d.path("a"), true},
        {a_by_proc, d.path("hard"), true},
        {a_by_fd, d.path("b"), false},
        // Nothing written to a device such as /dev/null can be lost.
        {"/dev/null", "/dev/null", false},
    };
    for (const auto& c : cases) {
        std::string why;
        output_file* a = output_file_find(c.a.c_str(), &why);
        ASSERT_NE(a, nullptr) << c.a << ": " << why;
        output_file* b = output_file_find(c.b.c_str(), &why);
        ASSERT_NE(b, nullptr) << c.b << ": " << why;
        EXPECT_EQ(output_files_same(a, b), c.same) << c.a << " " << c.b;
        // The answer must not depend on which output is given first.
        EXPECT_EQ(output_files_same(b, a), c.same) << c.b << " " << c.a;
        output_file_abandon(a);
        output_file_abandon(b);
    }
    close(a_fd);
    // "new" and "nowhere" were looked up as outputs but are absent here: an abandoned output
    // creates neither its target nor a leftover beside it.
    EXPECT_EQ(runs::directory_entries(d.dir),
              (runs::strings{"a", "b", "dangling", "hard", "soft", "sub", "sub-link"}));
}

// The commit's two steps: the signal mask given back as it was found, and what a failed
// placement says of the targets.
#include "output_commit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "headless_run.h"
#include "output_file.h"

using namespace blobule;
using namespace blobule::runs;

namespace {

void text_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<int> signals_held() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::vector<int> held;
    for (int s = 1; s < NSIG; s++)
        if (sigismember(&mask, s) == 1)
            held.push_back(s);
    return held;
}

output_file* written(const std::string& path, const char* text) {
    std::string why;
    output_file* f = output_file_find(path.c_str(), &why);
    EXPECT_NE(f, nullptr) << why;
    if (f == nullptr)
        return nullptr;
    EXPECT_TRUE(output_file_open(f, false, &why)) << why;
    output_file_printf(f, "%s", text);
    return f;
}

}  // namespace

// Whether the output takes its target's place or the target became a directory meanwhile, the
// commit leaves the caller's signals as they were: none held, or some.
TEST(output_commit, gives_the_signal_mask_back_as_it_found_it) {
    for (const bool some_held : {false, true})
        for (const bool target_lost : {false, true}) {
            const std::string what =
                std::string(some_held ? "SIGUSR1 and SIGTERM held" : "none held") +
                (target_lost ? ", the target a directory" : ", replaced");
            const scratch s;
            const std::string target = s.path("run.state");
            text_write(target, "earlier\n");
            sigset_t mask, before;
            sigemptyset(&mask);
            if (some_held) {
                sigaddset(&mask, SIGUSR1);
                sigaddset(&mask, SIGTERM);
            }
            pthread_sigmask(SIG_SETMASK, &mask, &before);
            const std::vector<int> held = signals_held();
            output_file* f = written(target, "later\n");
            ASSERT_NE(f, nullptr) << what;
            if (target_lost) {
                ASSERT_EQ(unlink(target.c_str()), 0);
                ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
            }
            size_t failed = 9;
            std::string why;
            const bool committed = output_files_commit(&f, 1, &failed, &why);
            EXPECT_EQ(signals_held(), held) << what;
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            EXPECT_EQ(committed, !target_lost) << what << ": " << why;
            if (target_lost) {
                EXPECT_EQ(failed, 0u) << what;
                EXPECT_EQ(why, "Is a directory") << what;
                EXPECT_EQ(directory_entries(s.dir), strings{"run.state"}) << what;
            } else {
                EXPECT_EQ(file_text(target), "later\n") << what;
            }
        }
}

// The two steps apart: complete, then placed, which says whether a target holds its new file.
// A placement refused at the last check replaces nothing, and leaves every target as it was.
TEST(output_commit, a_placement_says_whether_a_target_was_replaced) {
    const scratch s;
    text_write(s.path("a"), "earlier a\n");
    text_write(s.path("b"), "earlier b\n");
    output_file* files[2] = {written(s.path("a"), "later a\n"), written(s.path("b"), "later b\n")};
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    size_t failed = 9;
    std::string why;
    ASSERT_TRUE(output_files_complete(files, 2, &failed, &why)) << why;
    ASSERT_EQ(unlink(s.path("b").c_str()), 0);
    ASSERT_EQ(mkdir(s.path("b").c_str(), 0755), 0);
    bool replaced = true;
    EXPECT_FALSE(output_files_place(files, 2, &failed, &why, &replaced));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(file_text(s.path("a")), "earlier a\n");
    EXPECT_EQ(directory_entries(s.dir), (strings{"a", "b"}));

    ASSERT_EQ(rmdir(s.path("b").c_str()), 0);
    output_file* again[2] = {written(s.path("a"), "later a\n"), written(s.path("b"), "new b\n")};
    ASSERT_TRUE(output_files_complete(again, 2, &failed, &why)) << why;
    replaced = false;
    EXPECT_TRUE(output_files_place(again, 2, &failed, &why, &replaced)) << why;
    EXPECT_TRUE(replaced);
    EXPECT_EQ(file_text(s.path("a")), "later a\n");
    EXPECT_EQ(file_text(s.path("b")), "new b\n");
    EXPECT_EQ(directory_entries(s.dir), (strings{"a", "b"}));
}

// The explorer's recordings without a window: what a recording writes, under which name, and
// what it says when its encoder cannot have it; and --record-format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "explore.h"
#include "graphics.h"
#include "headless_run.h"
#include "monotonic.h"
#include "output_file.h"
#include "record.h"

using namespace blobule;

namespace {

bool ffmpeg_found() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// Frames of their own, each pixel told apart by its place and the frame.
struct frames {
    int32_t width, height;
    std::vector<std::vector<uint32_t>> pixels;
    frames(int32_t w, int32_t h, int32_t n) : width(w), height(h) {
        for (int32_t i = 0; i < n; i++) {
            std::vector<uint32_t> p(static_cast<size_t>(w) * static_cast<size_t>(h));
            for (size_t k = 0; k < p.size(); k++)
                p[k] = static_cast<uint32_t>((k * 2654435761u + i * 40503u) & 0xffffff);
            pixels.push_back(std::move(p));
        }
    }
    graphics picture(int32_t i) {
        graphics g{};
        g.pixels = pixels[static_cast<size_t>(i)].data();
        g.width = width;
        g.height = height;
        return g;
    }
    // As ffmpeg decodes them to rgb24.
    std::string rgb() const {
        std::string bytes;
        for (const std::vector<uint32_t>& p : pixels)
            for (uint32_t c : p)
                for (int shift : {16, 8, 0})
                    bytes.push_back(static_cast<char>(c >> shift & 0xff));
        return bytes;
    }
};

std::string rgb_decoded(const std::string& video, const std::string& out) {
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + video + "' -f rawvideo -pix_fmt rgb24 -y '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return runs::file_text(out);
}

// clip.mkv, then clip-2.mkv, ...
auto clip_names(const char* extension) {
    return [extension](int32_t copy) {
        char name[64];
        if (copy > 1)
            std::snprintf(name, sizeof name, "clip-%d.%s", copy, extension);
        else
            std::snprintf(name, sizeof name, "clip.%s", extension);
        return std::string(name);
    };
}

// PATH set to one folder for the life of the fixture, then put back.
struct path_set {
    std::string old;
    explicit path_set(const std::string& dir) : old(std::getenv("PATH")) {
        setenv("PATH", dir.c_str(), 1);
    }
    ~path_set() { setenv("PATH", old.c_str(), 1); }
};

}  // namespace

// A lossless recording holds its frames exactly, at an odd size, under the first of its names
// that no file has: a file there and a link that leads nowhere keep their names and stay as
// they were. What the overlay says counts the frames as they are handed over.
TEST(record, takes_the_first_free_name_and_holds_its_frames) {
    if (!ffmpeg_found())
        GTEST_SKIP() << "no ffmpeg on the PATH";
    runs::scratch dir;
    std::ofstream(dir.path("clip.mkv")) << "someone else's\n";
    ASSERT_EQ(symlink(dir.path("nowhere").c_str(), dir.path("clip-2.mkv").c_str()), 0);
    frames shown(33, 17, 4);
    recorder r;
    recorder_init(&r, video_format::mkv);
    std::string said;
    ASSERT_TRUE(record_start(&r, dir.dir, clip_names("mkv"), 1000, 33, 17, 30, 12, &said)) << said;
    EXPECT_EQ(said, "recording " + dir.path("clip.mkv"));
    EXPECT_EQ(record_line(&r), "recording " + dir.path("clip.mkv") + ": 0 frames");
    for (int32_t i = 0; i < 4; i++) {
        const graphics g = shown.picture(i);
        record_frame(&r, &g);
    }
    EXPECT_EQ(record_line(&r), "recording " + dir.path("clip.mkv") + ": 4 frames");
    record_stop(&r);
    EXPECT_EQ(record_line(&r), "");
    // Not placed until its encoder has ended, whenever that is.
    std::vector<std::string> lines;
    record_poll(&r, true, &lines);
    ASSERT_EQ(lines,
              std::vector<std::string>{"wrote " + dir.path("clip-3.mkv") + ", frames 12 to 15"});
    EXPECT_TRUE(r.finishing.empty());
    EXPECT_EQ(runs::file_text(dir.path("clip.mkv")), "someone else's\n");
    EXPECT_NE(access(dir.path("nowhere").c_str(), F_OK), 0);
    EXPECT_TRUE(rgb_decoded(dir.path("clip-3.mkv"), dir.path("decoded.rgb")) == shown.rgb());
}

// A recording stopped before any frame was shown writes nothing, and says so.
TEST(record, no_frame_no_file) {
    if (!ffmpeg_found())
        GTEST_SKIP() << "no ffmpeg on the PATH";
    runs::scratch dir;
    recorder r;
    recorder_init(&r, video_format::mp4);
    std::string said;
    ASSERT_TRUE(record_start(&r, dir.dir, clip_names("mp4"), 1000, 32, 16, 30, 0, &said)) << said;
    record_stop(&r);
    std::vector<std::string> lines;
    record_poll(&r, true, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{"recorded no frame into " + dir.path("clip.mp4") +
                                              ": nothing written"});
    EXPECT_TRUE(runs::directory_entries(dir.dir).empty());
}

// An encoder that cannot have the recording: none at all, one that fails once the frames are
// in, and one that goes while they are coming, which the explorer hears of while it records.
// Each says why, leaves nothing in the folder, and leaves no recording under way.
TEST(record, an_encoder_that_fails_says_why_and_leaves_nothing) {
    runs::scratch dir, bin;
    recorder r;
    recorder_init(&r, video_format::mkv);
    std::string said;
    {
        const path_set none(bin.dir);
        EXPECT_FALSE(record_start(&r, dir.dir, clip_names("mkv"), 1000, 8, 8, 30, 0, &said));
    }
    EXPECT_EQ(said, "cannot record " + dir.path("clip.mkv") + ": cannot start ffmpeg for " +
                        dir.path("clip.mkv") + ": No such file or directory");
    EXPECT_EQ(r.current, nullptr);
    EXPECT_TRUE(runs::directory_entries(dir.dir).empty());

    // Reads nothing, says why on its stderr, and fails.
    const std::string fake = bin.path("ffmpeg");
    std::ofstream(fake) << "#!/bin/sh\n/bin/sleep 0.5\necho 'no such codec' >&2\nexit 1\n";
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    const path_set faked(bin.dir);
    // Small frames, which the socket takes before the encoder has gone: heard of at the end.
    frames small(8, 8, 2);
    ASSERT_TRUE(record_start(&r, dir.dir, clip_names("mkv"), 1000, 8, 8, 30, 0, &said)) << said;
    for (int32_t i = 0; i < 2; i++) {
        const graphics g = small.picture(i);
        record_frame(&r, &g);
    }
    record_stop(&r);
    std::vector<std::string> lines;
    record_poll(&r, true, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{"stopped recording " + dir.path("clip.mkv") +
                                              ": ffmpeg failed (exit status 1) writing " +
                                              dir.path("clip.mkv") + ": no such codec"});
    EXPECT_TRUE(runs::directory_entries(dir.dir).empty());

    // Frames larger than the socket holds: a write fails while recording, and the poll hears it.
    frames large(1024, 1024, 1);
    ASSERT_TRUE(record_start(&r, dir.dir, clip_names("mkv"), 1000, 1024, 1024, 30, 0, &said));
    const graphics g = large.picture(0);
    const int64_t give_up_ns = monotonic_ns() + 20'000'000'000;
    while (!record_news(&r) && monotonic_ns() < give_up_ns)
        record_frame(&r, &g);
    ASSERT_TRUE(record_news(&r));
    lines.clear();
    record_poll(&r, false, &lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("stopped recording " + dir.path("clip.mkv") +
                                 ": ffmpeg ended early (exit status 1) writing ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(r.current, nullptr);
    EXPECT_TRUE(r.finishing.empty());
    EXPECT_EQ(record_line(&r), "");
    EXPECT_TRUE(runs::directory_entries(dir.dir).empty());
}

// Put in place alone under the first free one of its names, or, with every name taken, not at
// all: the names keep their files, and nothing of its own is left in the folder.
TEST(output_file_place_free, every_name_taken) {
    runs::scratch dir;
    for (const char* name : {"a", "a-2"})
        std::ofstream(dir.path(name)) << name;
    auto names = [](int32_t copy) {
        return copy == 1 ? std::string("a") : "a-" + std::to_string(copy);
    };
    std::string why, placed;
    output_file* f = output_file_find(dir.path("a").c_str(), &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_TRUE(output_file_open(f, false, &why)) << why;
    ASSERT_TRUE(output_file_write(f, "mine", 4));
    EXPECT_FALSE(output_file_place_free(f, names, 2, &placed, &why));
    EXPECT_EQ(why, "that name and the 1 after it are taken");
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(runs::directory_entries(dir.dir), (runs::strings{"a", "a-2"}));
    EXPECT_EQ(runs::file_text(dir.path("a")), "a");

    f = output_file_find(dir.path("a").c_str(), &why);
    ASSERT_NE(f, nullptr) << why;
    ASSERT_TRUE(output_file_open(f, false, &why)) << why;
    ASSERT_TRUE(output_file_write(f, "mine", 4));
    EXPECT_TRUE(output_file_place_free(f, names, 3, &placed, &why)) << why;
    EXPECT_EQ(placed, "a-3");
    EXPECT_EQ(runs::file_text(dir.path("a-3")), "mine");
    EXPECT_EQ(runs::directory_entries(dir.dir), (runs::strings{"a", "a-2", "a-3"}));
}

// --record-format takes mp4 (the default) or mkv; anything else is refused, naming it.
TEST(explore_options, record_format) {
    struct test_case {
        std::vector<const char*> argv;
        int status;
        video_format format;
    };
    const test_case cases[] = {
        {{"x"}, 0, video_format::mp4},
        {{"x", "--record-format", "mkv"}, 0, video_format::mkv},
        {{"x", "--record-format", "mp4", "--paused"}, 0, video_format::mp4},
        {{"x", "--record-format", "avi"}, 2, video_format::none},
        {{"x", "--record-format", "MKV"}, 2, video_format::none},
        {{"x", "--record-format"}, 2, video_format::none},
        {{"x", "--record-format", "mkv", "--record-format", "mkv"}, 2, video_format::none},
    };
    for (const test_case& c : cases) {
        explore_options o;
        int status = -1;
        testing::internal::CaptureStderr();
        explore_options_parse(&o, static_cast<int>(c.argv.size()), c.argv.data(), &status);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string name;
        for (const char* arg : c.argv)
            name += std::string(arg) + " ";
        EXPECT_EQ(status, c.status) << name << err;
        if (c.status == 0)
            EXPECT_EQ(o.record_format, c.format) << name;
        else
            EXPECT_EQ(err.rfind("blobule-explore: ", 0), 0u) << name << err;
    }
    explore_options o;
    int status = -1;
    const char* const avi[] = {"x", "--record-format", "avi"};
    testing::internal::CaptureStderr();
    explore_options_parse(&o, 3, avi, &status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "blobule-explore: --record-format takes mp4 or mkv, not avi\n");
}

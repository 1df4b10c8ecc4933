/*
 * Encodes a small world after some frames, parses the bytes, builds a second world from them, and
 * checks that both go on alike. The same encoded bytes, changed one place at a time, then serve as
 * bad input that must be refused with a telling reason. The helpers at the top build and run
 * worlds and hold byte offsets written out by hand, so a layout mistake in the writer is not
 * copied into the checks. Tests that change a field renew the checksum afterwards, otherwise the
 * damage check would hide the rule under test.
 */
#include "saved_world.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arg_table.h"
#include "display.h"
#include "fixtures.h"
#include "frame.h"
#include "headless_run.h"

using namespace blobule;
using namespace blobule::fixtures;

namespace {

using bytes_t = std::vector<uint8_t>;

// An odd board (its height no multiple of 8) and three workers: after a few frames, dead cells and
// food both eaten and new, where no disc hides it.
const args odd_world = {203, 61, 5, 0.3, 0.2, 0.3, 0.9, 30, 3, 30};

// The fields go by name because world_init wants them in another order than args holds them:
// workers first, then freq and cells ahead of the probabilities. Numbers convert silently, so a
// swapped pair would still compile.
world_ptr world_built(const args& a) {
    uint32_t seed = a.seed;
    return world_ptr(world_init(a.workers, a.width, a.height, seed, a.freq, a.cells, a.initial_food,
                                a.prob_change_dir, a.prob_resurrection, a.prob_new_food));
}

// The picture and the display side last for one call only; what carries over is the world itself.
// Two calls of 30 and 25 frames therefore leave frames_done at 55.
void frames_run(const world_ptr& w, int frames_nb) {
    const picture g(graphics_offscreen_init(w->board->width, w->board->height));
    display_side d;
    display_side_alone(&d, w.get(), g.get());
    for (int i = 0; i < frames_nb; i++)
        frame_alone(&d);
}

// The file of the world after the frames it has run.
bytes_t encoded(const world_ptr& w) {
    bytes_t bytes;
    // EXPECT and not ASSERT, since gtest's ASSERT macros return nothing and so cannot stand in a
    // function that returns a value. After a failure the caller still gets whatever bytes there
    // are.
    EXPECT_TRUE(saved_world_encode(w.get(), w->frames_done, &bytes));
    return bytes;
}

// Doubles are compared by their bytes, which is stricter than ==: 0.0 and -0.0 count as different,
// and a NaN equals itself. A round trip has to keep the exact bits.
bool args_same(const args& p, const args& q) {
    return p.width == q.width && p.height == q.height && p.seed == q.seed &&
           std::memcmp(&p.initial_food, &q.initial_food, sizeof(double)) == 0 &&
           std::memcmp(&p.prob_change_dir, &q.prob_change_dir, sizeof(double)) == 0 &&
           std::memcmp(&p.prob_resurrection, &q.prob_resurrection, sizeof(double)) == 0 &&
           std::memcmp(&p.prob_new_food, &q.prob_new_food, sizeof(double)) == 0 &&
           p.freq == q.freq && p.workers == q.workers && p.cells == q.cells;
}

// The layout as the man page gives it, independently of the writer.
constexpr size_t at_width = 16, at_height = 20, at_prob_change_dir = 36, at_freq = 60,
                 at_workers = 64, at_cells = 68, at_frames = 72, at_seeds = 80;

// Seeds take 4 bytes a worker and cells 16 bytes each. In odd_world cell 7 starts at 80 + 4 * 3 +
// 16 * 7 = 204.
size_t at_cell(const args& a, int32_t id) {
    return at_seeds + 4 * static_cast<size_t>(a.workers) + 16 * static_cast<size_t>(id);
}

// The food starts where one more cell would: at 80 + 12 + 480 = 572 in odd_world.
size_t at_food(const args& a) {
    return at_cell(a, a.cells);
}

// The type of value decides how many bytes are overwritten, so callers spell it out, as in
// int32_t{2}. The caller must keep at + sizeof value within the buffer.
template <typename value_t>
void poke(bytes_t* b, size_t at, value_t value) {
    // memcpy because the offsets need not suit the type: prob_change_dir is a double at 36, no
    // multiple of 8.
    std::memcpy(b->data() + at, &value, sizeof value);
}

// FNV-1a 64 of every byte but the last 8, which it then replaces.
void checksum_renew(bytes_t* b) {
    uint64_t h = 0xcbf29ce484222325u;
    // Written as i + 8 < size since size - 8 would wrap around for a buffer shorter than 8 bytes.
    for (size_t i = 0; i + 8 < b->size(); i++) {
        h ^= (*b)[i];
        h *= 0x100000001b3u;
    }
    // Needs a buffer of at least 8 bytes. It must come after the last change to the bytes, as the
    // hash covers all that precede it.
    poke(b, b->size() - 8, h);
}

}  // namespace

// Every field back as it was, the derived ones included; built again, the world saves to the same
// bytes, and it goes on exactly as the one it was saved from.
TEST(saved_world, a_saved_world_reads_back_and_goes_on_as_the_world_it_was) {
    const world_ptr w = world_built(odd_world);
    frames_run(w, 30);
    // Put in after the frames, so that none moves it, and before the encoding. Its centre is off
    // the board, which the off_board_nb check below relies on.
    world_put(w, 7, cell_at(-9, 70, 30, 0xabcdef, 61))->direction = 5;
    const board* b = w->board;
    const bytes_t bytes = encoded(w);
    // Header, three seeds, 30 cells, 203 columns of 8 food bytes (61 rows need 61 bits), checksum:
    // 2204 bytes.
    ASSERT_EQ(bytes.size(), 80 + 4 * 3 + 16 * 30 + 203 * 8 + 8);

    saved_world s;
    std::string why;
    // ASSERT, because the loops below index the vectors that a failed parse may not have filled.
    ASSERT_TRUE(saved_world_parse(bytes.data(), bytes.size(), &s, &why)) << why;
    EXPECT_TRUE(args_same(s.arguments, odd_world));
    EXPECT_EQ(s.frames, 30);
    for (int32_t i = 0; i < 3; i++)
        EXPECT_EQ(s.seeds[i], *w->workers[i].seed) << "worker " << i;
    int32_t dead_nb = 0, off_board_nb = 0;
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell& c = b->cells[id];
        EXPECT_EQ(cell_fields(s.cells[id]), cell_fields(c)) << "cell " << id;
        dead_nb += c.alive == 0;
        off_board_nb += c.x <= 0 || c.x >= b->width || c.y <= 0 || c.y >= b->height;
    }
    int64_t food_nb = 0;
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++) {
            // Shift binds tighter than &, and % tighter than both. Slot y = 60 is bit 4 of byte 7
            // of its column.
            const int bit = s.food[8 * x + y / 8] >> y % 8 & 1;
            ASSERT_EQ(bit, food_load(b, x, y)) << "slot " << x << ", " << y;
            food_nb += bit;
        }
    // Otherwise the world shows less than it should.
    EXPECT_GT(dead_nb, 0);
    EXPECT_GT(off_board_nb, 0);
    EXPECT_GT(food_nb, 0);
    EXPECT_LT(food_nb, 203 * 61);

    const world_ptr resumed(saved_world_build(&s));
    // The frame count is among the encoded bytes, so this also shows that the resumed world stands
    // at frame 30.
    EXPECT_EQ(encoded(resumed), bytes);
    // Drawn as it stands, it is the picture of the frame it was saved after.
    const picture last(graphics_offscreen_init(203, 61)), drawn(graphics_offscreen_init(203, 61));
    // Both pictures must be drawn before either world runs on, while b still holds the state that
    // was saved.
    board_draw(last.get(), b);
    board_draw(drawn.get(), resumed->board);
    EXPECT_EQ(std::memcmp(last->pixels, drawn->pixels, sizeof(uint32_t) * 203 * 61), 0);
    frames_run(w, 25);
    frames_run(resumed, 25);
    EXPECT_EQ(resumed->frames_done, 55);
    // The seeds are in the bytes too, so equality here means that the generators of both worlds
    // have also advanced alike over the 25 frames.
    EXPECT_EQ(encoded(resumed), encoded(w));
}

// SplitMix64's first output from 0 is 0xe220a8397b1dcdaf; every worker gets a state of its own.
TEST(saved_world, a_reseed_gives_each_worker_splitmix64_of_the_seed_and_its_index) {
    // Only the low 32 bits of the 64-bit output are kept.
    EXPECT_EQ(reseed_value(0, 0), 0x7b1dcdafu);
    saved_world s;
    // The reseed takes its number of workers from the size of this vector; equal values make a
    // seed left untouched show up.
    s.seeds = {1, 1, 1};
    saved_world_reseed(&s, 9);
    EXPECT_EQ(s.seeds,
              (std::vector<uint32_t>{reseed_value(9, 0), reseed_value(9, 1), reseed_value(9, 2)}));
    EXPECT_NE(s.seeds[0], s.seeds[1]);
    // Both pairs add up to 10, so a reseed that merely added the index to the seed would give the
    // same state twice.
    EXPECT_NE(reseed_value(9, 1), reseed_value(10, 0));
}

// The first argument is the "here" side of the message and the second the saved one. An empty
// string means that nothing differs.
TEST(saved_world, the_first_argument_that_differs_is_named) {
    const args saved = {800, 450, 7, 0.0, 0.01, 0.05, 0.5, 30, 4, 10};
    const struct {
        std::function<void(args*)> change;
        std::string difference;
    } cases[] = {
        {[](args*) {}, ""},
        {[](args* a) { a->seed = 5; }, "seed is 5 here but 7 in the saved world"},
        {[](args* a) { a->prob_new_food = 0.25; },
         "prob_new_food is 0.25 here but 0.5 in the saved world"},
        {[](args* a) {
             // Cells is changed first, yet width must be named: the order of the report is fixed
             // and does not follow the changes.
             a->cells = 12;
             a->width = 801;
         },
         "width is 801 here but 800 in the saved world"},
        // The same number, and the same run.
        {[](args* a) { a->initial_food = -0.0; }, ""},
    };
    for (const auto& c : cases) {
        args given = saved;
        c.change(&given);
        EXPECT_EQ(args_difference(&given, &saved), c.difference);
    }
    // A NaN is unequal even to itself, so a plain != would report a difference here. Two NaNs must
    // count as the same argument, even with different payloads.
    args nan_food = saved;
    nan_food.initial_food = std::nan("");
    args other_nan = saved;
    other_nan.initial_food = std::nan("7");
    EXPECT_EQ(args_difference(&nan_food, &other_nan), "");
}

// What a saved world may not be: each case refused, with its reason.
TEST(saved_world, a_file_that_is_not_a_sound_saved_world_is_refused_with_its_reason) {
    const world_ptr w = world_built(odd_world);
    frames_run(w, 10);
    const bytes_t good = encoded(w);
    const args& a = odd_world;
    using change_t = std::function<void(bytes_t*)>;
    // Captured by value, since the returned change runs long after this call has ended. With the
    // checksum renewed, a refusal must come from the field and not from the damage check.
    const auto header = [](size_t at, auto value) {
        return change_t([=](bytes_t* b) {
            poke(b, at, value);
            checksum_renew(b);
        });
    };
    // The words of a cell are x, y, mass, then the colour in the low 24 bits with the heading in
    // the top byte, so 9u << 24 sets heading 9. The mass of cell 4 lies at 80 + 12 + 64 + 8 = 164.
    const auto cell_word = [&](int32_t id, size_t field, auto value) {
        return header(at_cell(a, id) + 4 * field, value);
    };
    // Each reason is a fragment to be found in the message. The flipped bytes keep the old
    // checksum on purpose. For the far too large board, a column takes 268435456 bytes, times 203
    // is 54492397568, and the other 580 bytes make the 54492398148 expected, which does not fit in
    // 32 bits.
    const struct {
        const char* name;
        change_t change;
        std::string reason;
    } cases[] = {
        {"empty", [](bytes_t* b) { b->clear(); }, "it is empty"},
        {"cut in the magic line", [](bytes_t* b) { b->resize(9); }, "within its first line"},
        {"cut in the header", [](bytes_t* b) { b->resize(50); }, "fewer than its 80-byte header"},
        {"cut by a byte", [](bytes_t* b) { b->pop_back(); }, "it is cut short: 2203 bytes, where"},
        {"cut in the food", [](bytes_t* b) { b->resize(800); }, "it is cut short: 800 bytes"},
        {"a byte too many", [](bytes_t* b) { b->push_back(0); }, "it runs on too long"},
        {"a flipped byte in a cell", [&](bytes_t* b) { (*b)[at_cell(a, 7) + 1] ^= 0x20; },
         "the file is damaged"},
        {"a flipped byte in the food", [&](bytes_t* b) { (*b)[at_food(a) + 40] ^= 0x01; },
         "the file is damaged"},
        {"a flipped byte in the checksum", [](bytes_t* b) { b->back() ^= 0x80; },
         "the file is damaged"},
        {"another magic", [](bytes_t* b) { (*b)[0] = 'B'; }, "it is not a saved world"},
        {"another version", [](bytes_t* b) { (*b)[14] = '2'; }, "format version 2, and this"},
        {"no version", [](bytes_t* b) { (*b)[14] = 'x'; }, "its first line gives no version"},
        {"a --state file",
         [](bytes_t* b) {
             // These 21 bytes are also shorter than the header, but the reason must be the wrong
             // first line, so that is judged before the length.
             const std::string text = "frames 10\nworker 0 1\n";
             b->assign(text.begin(), text.end());
         },
         "it is not a saved world"},
        {"a PPM",
         [](bytes_t* b) {
             // Five bytes are fewer than the first line holds, yet the file must not be called cut
             // short: its bytes already differ from the magic.
             b->assign({'P', '6', '\n', '3', '7'});
         },
         "it is not a saved world"},
        {"fewer cells than workers", header(at_cells, int32_t{2}),
         "cells must be at least workers, 3, not 2"},
        {"a cell more than it holds", header(at_cells, int32_t{31}), "it is cut short"},
        {"a cell fewer than it holds", header(at_cells, int32_t{29}), "it runs on too long"},
        {"a wider board than it holds", header(at_width, int32_t{204}), "it is cut short"},
        {"a board far too large", header(at_height, int32_t{2147483647}),
         "203 x 2147483647 with 3 workers and 30 cells takes 54492398148"},
        {"a narrow board", header(at_width, int32_t{15}), "width must be at least 16, not 15"},
        {"a negative width", header(at_width, int32_t{-203}),
         "width must be at least 16, not -203"},
        {"a low board", header(at_height, int32_t{8}), "height must be at least 9, not 8"},
        {"no worker", header(at_workers, int32_t{0}), "workers must be at least 1, not 0"},
        {"a probability of 0", header(at_prob_change_dir, 0.0),
         "prob_change_dir must be above 0 and at most 1, not 0"},
        {"no frame rate", header(at_freq, int32_t{0}), "freq must be at least 1, not 0"},
        {"negative frames", header(at_frames, int64_t{-1}), "its frame count -1 is negative"},
        {"a heading past 8", cell_word(3, 3, uint32_t{0x1234 | 9u << 24}),
         "cell 3: its heading 9 is not from 0 to 8"},
        {"too light", cell_word(4, 2, int32_t{4}), "cell 4: its mass 4 is not from 5"},
        {"beyond its cap", cell_word(4, 2, int32_t{62}),
         "its mass 62 is not from 5 to the height 61"},
        {"a colour no cell is born with", cell_word(5, 3, uint32_t{254}), "its colour 254"},
        {"a centre far off the board", cell_word(6, 0, int32_t{-5000}),
         "lies too far off the board"},
        {"food below the board",
         [&](bytes_t* b) {
             (*b)[at_food(a) + 8 * 36 + 7] |= 0x20;
             // Bit 5 of byte 7 is row 7 * 8 + 5 = 61, the first below a board whose rows end at
             // 60.
             checksum_renew(b);
         },
         "column 36 has food below the board"},
    };
    const runs::scratch s;
    const std::string path = s.path("world");
    const auto file_write = [&](const bytes_t& bytes) {
        // Truncating matters as the cases share one path: a short case would otherwise keep the
        // tail of a longer one. The stream closes when the lambda returns, so the bytes are
        // written out before the read.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    };
    {
        // The unchanged file must read, or the refusals below would prove nothing about their
        // changes.
        file_write(good);
        saved_world read;
        std::string why;
        ASSERT_TRUE(saved_world_read(path.c_str(), &read, &why)) << why;
    }
    for (const auto& c : cases) {
        bytes_t bytes = good;
        c.change(&bytes);
        file_write(bytes);
        saved_world read;
        std::string why;
        EXPECT_FALSE(saved_world_read(path.c_str(), &read, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }

    // Files whose length is not known, or that never end, are refused unread.
    const std::string fifo = s.path("fifo"), fed = s.path("fed"), dir = s.path("dir");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Opened for both ends, so that the open does not wait for a reader. The pipe then holds a
    // whole good world, which shows that the refusal rests on the kind of file and not on its
    // content.
    const int feeder = open(fed.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(feeder, 0);
    ASSERT_EQ(write(feeder, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    const struct {
        std::string path, reason;
    } specials[] = {
        {"/dev/zero", "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {fed, "it is not a regular file"},
        {dir, "it is a directory"},
        {s.path("missing"), "No such file or directory"},
    };
    for (const auto& c : specials) {
        saved_world read;
        std::string why;
        EXPECT_FALSE(saved_world_read(c.path.c_str(), &read, &why)) << c.path;
        // rfind from position 0 matches only at the start, so the message must begin with the
        // reason.
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.path << ": " << why;
    }
    // Kept open until here, because a pipe drops its unread bytes once its last descriptor is
    // closed.
    close(feeder);
}

// No change of one byte, anywhere, makes another world that reads.
TEST(saved_world, every_changed_byte_is_found) {
    // The smallest width and height that are accepted, to keep the file short: it is parsed three
    // times for each of its bytes.
    const args a = {16, 9, 1, 0.5, 0.5, 0.5, 0.5, 30, 2, 3};
    const world_ptr w = world_built(a);
    frames_run(w, 3);
    const bytes_t good = encoded(w);
    for (size_t i = 0; i < good.size(); i++)
        for (const uint8_t flip : {0x01, 0x80, 0xff}) {
            // A fresh copy each time, so that exactly one byte differs. The checksum stays as it
            // was, and the reason is left open because it depends on where the byte lies.
            bytes_t bytes = good;
            bytes[i] ^= flip;
            saved_world s;
            std::string why;
            EXPECT_FALSE(saved_world_parse(bytes.data(), bytes.size(), &s, &why))
                << "byte " << i << " ^ " << int{flip};
        }
}

/*
 * Turns a world that stands still into a run of bytes and back: a text line, the arguments, the
 * frame count, one seed per worker, 16 bytes per cell, the food packed a bit per slot, and a
 * checksum of all that precedes it. Reading goes through one parser, from a file or from memory,
 * which holds the header to the length of its source before it allocates, then compares the
 * checksum, then checks the cells and the food. The parser fills a plain saved_world, and a second
 * step writes that into a world whose size and counts are the same. Encoder and parser share no
 * description of the layout beyond the argument table, so a change in the order of fields on one
 * side needs the same change on the other.
 */
#include "saved_world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>

#include "arg_table.h"
#include "cell.h"
#include "food.h"

namespace blobule {

namespace {

// put and take copy the bytes of a value in memory order, so the layout of the file is that of the
// machine; with the other byte order the numbers would come out reversed.
static_assert(std::endian::native == std::endian::little, "fields are copied as they lie");

// The prefix is compared apart from the whole line, so that a world of another version gets a
// message about its version and not one saying that it is no saved world.
constexpr std::string_view magic_prefix = "blobule-world ";
constexpr std::string_view magic_line = "blobule-world 1\n";
// The magic line, the ten arguments and the frames.
constexpr uint64_t header_size = magic_line.size() + args_bytes() + 8;
constexpr uint64_t seed_size = 4;
constexpr uint64_t cell_size = 16;
constexpr uint64_t checksum_size = 8;

// The last four bytes of a cell hold three fields: colour in bits 0 to 23, heading in bits 24 to
// 30, alive in bit 31. A live cell of heading 3 and colour 0x00ff00 is 0x8300ff00. The heading has
// more bits than 0 to 8 need, so a value out of range can be read and refused.
constexpr int direction_shift = 24;
constexpr uint32_t direction_mask = 0x7f;
constexpr uint32_t alive_bit = uint32_t{1} << 31;
constexpr uint32_t color_mask = 0xffffff;
constexpr uint32_t color_lowest = 255, color_highest = 16776960;
constexpr int32_t mass_lowest = 5;
// A centre runs off the board by a few dozen pixels at most (movement turns it back, and a birth
// on the smallest board puts it a few pixels off); far beyond, the file was not made by a run.
constexpr int64_t off_board_most = 4096;

// The start value and the multiplier of the 64-bit FNV-1a hash.
constexpr uint64_t fnv_basis = 0xcbf29ce484222325u, fnv_prime = 0x100000001b3u;

// Carries on from h, so bytes fed in several pieces give the same sum as fed at once. The parser
// relies on this: it sums the header, seeds, cells and food as it takes them, where the encoder
// sums the finished buffer in one call.
uint64_t checksum_add(uint64_t h, const uint8_t* bytes, uint64_t size) {
    for (uint64_t i = 0; i < size; i++) {
        h ^= bytes[i];
        h *= fnv_prime;
    }
    return h;
}

// A bit per row, rounded up to whole bytes: a height of 10 takes (10 + 7) / 8 = 2 bytes, the
// second with 6 bits to spare.
uint64_t column_bytes(int32_t height) {
    return (static_cast<uint64_t>(height) + 7) / 8;
}

// Of a world whose arguments keep the command line's rules: its counts are positive.
uint64_t file_size_of(const args* a) {
    // The casts come before the products, which would overflow 32 bits on large boards. A board of
    // 100 x 10 with 2 workers and 3 cells takes 2 * 4 + 3 * 16 + 100 * 2 + 8 = 264 bytes after the
    // header.
    return header_size + seed_size * static_cast<uint64_t>(a->workers) +
           cell_size * static_cast<uint64_t>(a->cells) +
           static_cast<uint64_t>(a->width) * column_bytes(a->height) + checksum_size;
}

// The type of the argument decides how many bytes are written, so widening a field of the world
// changes the format. The copy goes through memcpy because a field may lie at an address not
// aligned for its type.
template <typename value_t>
void put(uint8_t** at, value_t value) {
    std::memcpy(*at, &value, sizeof value);
    *at += sizeof value;
}

// Callers name the type, which must be as wide as the one put wrote there. There is no check of
// the bytes left: the caller has made sure of them.
template <typename value_t>
value_t take(const uint8_t** at) {
    value_t value;
    std::memcpy(&value, *at, sizeof value);
    *at += sizeof value;
    return value;
}

// Where a saved world is read from: a file, or bytes already in memory.
struct byte_source {
    // A negative value selects memory, and then only data is used; otherwise data is null and the
    // bytes come from the descriptor, in sequence.
    int fd;  // -1: data
    const uint8_t* data;
    uint64_t size;  // all there is to read, the file's length as it was found
    uint64_t at;
    uint64_t checksum;  // of every byte taken so far with summed
};

// Takes exactly size bytes or fails with why set. Asking for more than the source has left is a
// caller's mistake, caught by the assert alone. The position and the checksum move only on
// success, so a source that failed is not to be read further.
bool source_take(byte_source* s, void* to, uint64_t size, bool summed, std::string* why) {
    assert(size <= s->size - s->at);
    auto* bytes = static_cast<uint8_t*>(to);
    if (s->fd < 0) {
        std::memcpy(bytes, s->data + s->at, size);
    } else {
        // read may return fewer bytes than asked, so the loop goes on until all have come; a call
        // is capped at 1 GiB, and one interrupted by a signal is made again.
        for (uint64_t got = 0; got < size;) {
            const ssize_t n = read(s->fd, bytes + got, std::min<uint64_t>(size - got, 1 << 30));
            if (n < 0 && errno == EINTR)
                continue;
            // An end of file here means that the file became shorter after its length was taken,
            // since the size asked for was within that length.
            if (n <= 0) {
                *why = n == 0 ? "it was cut short while it was read" : std::strerror(errno);
                return false;
            }
            got += static_cast<uint64_t>(n);
        }
    }
    if (summed)
        s->checksum = checksum_add(s->checksum, bytes, size);
    s->at += size;
    return true;
}

// The magic line at the start of head, of which size bytes were read.
bool magic_check(const uint8_t* head, uint64_t size, std::string* why) {
    // A source shorter than the prefix is compared over the bytes it has: "blob" passes here, then
    // finds no line end and is reported as cut short, while "blab" is refused as no saved world.
    const std::string_view text(reinterpret_cast<const char*>(head), size);
    if (text.substr(0, magic_prefix.size()) != magic_prefix.substr(0, size)) {
        *why = "it is not a saved world: it does not begin with the line \"blobule-world " +
               std::to_string(saved_world_version) + "\"";
        return false;
    }
    const size_t end = text.find('\n', magic_prefix.size());
    // The search sees no further than the header's size, so a line end beyond it counts as none.
    if (end == std::string_view::npos) {
        *why = size < header_size ? "it is cut short, within its first line"
                                  : "it is not a saved world: its first line does not end";
        return false;
    }
    const std::string_view version = text.substr(magic_prefix.size(), end - magic_prefix.size());
    int64_t number = 0;
    const auto [rest, error] =
        std::from_chars(version.data(), version.data() + version.size(), number);
    // The digits must fill the line to its end without a leading zero: "01", "1a" and a number too
    // large for 64 bits are refused. One spelling per version keeps the accepted line at a fixed
    // length, which header_parse counts on when it steps over it.
    if (version.empty() || version[0] == '0' || error != std::errc() ||
        rest != version.data() + version.size()) {
        *why = "it is not a saved world: its first line gives no version";
        return false;
    }
    if (number != saved_world_version) {
        *why = "it is a saved world of format version " + std::string(version) +
               ", and this build reads version " + std::to_string(saved_world_version) + " only";
        return false;
    }
    return true;
}

// The order and the types in arg_table are the layout of the header: moving an entry or changing
// its type makes existing files read wrongly. header_args_put walks the same table, which keeps
// the two in step.
args header_args(const uint8_t** at) {
    args a;
    for (const arg_entry& e : arg_table)
        switch (e.type) {
            case arg_type::int32:
                a.*e.int32_field = take<int32_t>(at);
                break;
            case arg_type::uint32:
                a.*e.uint32_field = take<uint32_t>(at);
                break;
            case arg_type::real:
                a.*e.real_field = take<double>(at);
                break;
        }
    return a;
}

void header_args_put(uint8_t** at, const args* a) {
    for (const arg_entry& e : arg_table)
        switch (e.type) {
            case arg_type::int32:
                put(at, a->*e.int32_field);
                break;
            case arg_type::uint32:
                put(at, a->*e.uint32_field);
                break;
            case arg_type::real:
                put(at, a->*e.real_field);
                break;
        }
}

// The header read and held to the file's length: nothing is allocated before this holds.
bool header_parse(byte_source* source, saved_world* s, std::string* why) {
    if (source->size == 0) {
        *why = "it is empty";
        return false;
    }
    uint8_t head[header_size];
    const uint64_t head_size = std::min(source->size, header_size);
    // The first line is judged before the length, so a short file of another kind is told apart
    // from a saved world that was cut.
    if (!source_take(source, head, head_size, true, why) || !magic_check(head, head_size, why))
        return false;
    if (head_size < header_size) {
        *why = "it is cut short: " + std::to_string(source->size) + " bytes, fewer than its " +
               std::to_string(header_size) + "-byte header";
        return false;
    }
    const uint8_t* at = head + magic_line.size();
    s->arguments = header_args(&at);
    s->frames = take<int64_t>(&at);
    const args* a = &s->arguments;
    // Before file_size_of, which casts the counts to unsigned: a negative one would become a huge
    // size.
    if (const std::string fault = args_fault(a); !fault.empty()) {
        *why = "its arguments are not ones blobule accepts: " + fault;
        return false;
    }
    if (s->frames < 0) {
        *why = "its frame count " + std::to_string(s->frames) + " is negative";
        return false;
    }
    // An exact match is asked for, so the arguments cannot claim more than the source holds, and
    // the amounts that world_parse then allocates and takes follow from a length that was really
    // found.
    const uint64_t expected = file_size_of(a);
    if (source->size != expected) {
        *why = std::string(source->size < expected ? "it is cut short" : "it runs on too long") +
               ": " + std::to_string(source->size) + " bytes, where a world of " +
               std::to_string(a->width) + " x " + std::to_string(a->height) + " with " +
               std::to_string(a->workers) + " workers and " + std::to_string(a->cells) +
               " cells takes " + std::to_string(expected);
        return false;
    }
    return true;
}

// Cell id from its 16 bytes, held to what a run can make of a cell.
bool cell_parse(const uint8_t* bytes, int32_t id, const args* a, cell* c, std::string* why) {
    // The takes are in the order saved_world_encode puts them. Radius and mass cap are not in the
    // file: they are worked out again below from the mass and the board's height.
    const int32_t x = take<int32_t>(&bytes);
    const int32_t y = take<int32_t>(&bytes);
    const int32_t mass = take<int32_t>(&bytes);
    const uint32_t word = take<uint32_t>(&bytes);
    // The shift binds tighter than the mask, which drops the alive bit: 0x8300ff00 gives 0x83,
    // then 3.
    const uint32_t direction = word >> direction_shift & direction_mask;
    const uint32_t color = word & color_mask;
    const std::string which = "cell " + std::to_string(id) + ": ";
    if (direction > 8) {
        *why = which + "its heading " + std::to_string(direction) + " is not from 0 to 8";
        return false;
    }
    if (mass < mass_lowest || mass > a->height) {
        *why = which + "its mass " + std::to_string(mass) + " is not from 5 to the height " +
               std::to_string(a->height);
        return false;
    }
    if (color < color_lowest || color > color_highest) {
        *why = which + "its colour " + std::to_string(color) + " is not one a cell is born with";
        return false;
    }
    // The sums are made in 64 bits, since off_board_most is, so a wide board cannot overflow them.
    // On a board 100 wide, x may be from -4096 to 4196.
    if (x < -off_board_most || x > a->width + off_board_most || y < -off_board_most ||
        y > a->height + off_board_most) {
        *why = which + "its centre (" + std::to_string(x) + ", " + std::to_string(y) +
               ") lies too far off the board";
        return false;
    }
    *c = cell{id,
              x,
              y,
              direction,
              static_cast<uint8_t>((word & alive_bit) != 0),
              mass,
              cell_radius(mass),
              color,
              a->height};
    return true;
}

// The bits past the board's last row: a grid packs none.
bool food_check(const saved_world* s, std::string* why) {
    const int32_t height = s->arguments.height;
    // With whole bytes there are no spare bits, and the mask below would be 0xff, refusing any
    // food in the last eight rows.
    if (height % 8 == 0)
        return true;
    const uint64_t per_column = column_bytes(height);
    // For a height of 10 the shift is by 2 and the mask 0xfc: bits 0 and 1 of a column's last byte
    // are rows 8 and 9, and the other six must be 0.
    const uint8_t past = static_cast<uint8_t>(0xff << height % 8);
    for (int64_t x = 0; x < s->arguments.width; x++)
        if ((s->food[(x + 1) * per_column - 1] & past) != 0) {
            *why = "column " + std::to_string(x) + " has food below the board";
            return false;
        }
    return true;
}

// On failure s may be left partly filled, so its content counts only when this returns true.
bool world_parse(byte_source* source, saved_world* s, std::string* why) {
    if (!header_parse(source, s, why))
        return false;
    const args* a = &s->arguments;
    std::vector<uint8_t> cell_bytes;
    try {
        s->seeds.resize(static_cast<size_t>(a->workers));
        cell_bytes.resize(cell_size * static_cast<size_t>(a->cells));
        s->food.resize(static_cast<size_t>(a->width) * column_bytes(a->height));
        s->cells.resize(static_cast<size_t>(a->cells));
    } catch (const std::exception&) {
        *why = "there is no memory for a world of its size";
        return false;
    }
    // Taken without being summed, as the sum covers only what comes before it.
    uint64_t checksum;
    if (!source_take(source, s->seeds.data(), seed_size * s->seeds.size(), true, why) ||
        !source_take(source, cell_bytes.data(), cell_bytes.size(), true, why) ||
        !source_take(source, s->food.data(), s->food.size(), true, why) ||
        !source_take(source, &checksum, checksum_size, false, why))
        return false;
    // Compared before the cells are looked at, so a damaged file is reported as damaged and not as
    // one with an odd cell. Only the header is judged earlier, because the place of the checksum
    // depends on it.
    if (checksum != source->checksum) {
        *why = "its checksum does not match its content: the file is damaged";
        return false;
    }
    for (int32_t id = 0; id < a->cells; id++)
        if (!cell_parse(&cell_bytes[cell_size * static_cast<size_t>(id)], id, a, &s->cells[id],
                        why))
            return false;
    return food_check(s, why);
}

}  // namespace

// Returns false only when there is no memory for the bytes. The world's own counts must agree with
// the arguments it was given, since the buffer is sized from the arguments and the loops over
// cells and columns run on the board's.
bool saved_world_encode(const world* w, int64_t frames, std::vector<uint8_t>* bytes) {
    const args* a = &w->given;
    const board* b = w->board;
    assert(b->width == a->width && b->height == a->height && b->cells_nb == a->cells &&
           w->workers_nb == a->workers && frames >= 0);
    try {
        bytes->resize(file_size_of(a));
    } catch (const std::exception&) {
        return false;
    }
    uint8_t* at = bytes->data();
    std::memcpy(at, magic_line.data(), magic_line.size());
    at += magic_line.size();
    header_args_put(&at, a);
    put(&at, frames);
    for (int32_t i = 0; i < a->workers; i++)
        put(&at, *w->workers[i].seed);
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        // The identity, radius and mass cap are not written, so they must be what cell_parse will
        // make of the rest; otherwise the cell read back would differ from this one.
        assert(c->id == id && c->radius == cell_radius(c->mass) && c->mass_cap == b->height &&
               c->direction <= 8 && c->alive <= 1 && c->color <= color_mask);
        put(&at, c->x);
        put(&at, c->y);
        put(&at, c->mass);
        put(&at, c->color | c->direction << direction_shift | (c->alive != 0 ? alive_bit : 0));
    }
    const int64_t per_column = static_cast<int64_t>(column_bytes(b->height));
    for (int32_t x = 0; x < b->width; x++) {
        // The slots past the height are always empty: the last byte's high bits stay 0.
        const food_slot* column = b->foods[x];
        // Byte j holds rows 8 * j to 8 * j + 7, the lowest row in bit 0, as saved_world_apply
        // unpacks them.
        for (int64_t j = 0; j < per_column; j++)
            *at++ = static_cast<uint8_t>(food_word_full(food_word_load(column, 8 * j)));
    }
    // The sum is worked out before put writes it, so it covers everything from the first line to
    // the last food byte and not itself.
    put(&at, checksum_add(fnv_basis, bytes->data(), static_cast<uint64_t>(at - bytes->data())));
    assert(at == bytes->data() + bytes->size());
    return true;
}

// An error that f already holds is kept when the encoding fails, so the first cause is the one
// reported. The flush is tried only after a write that succeeded.
bool saved_world_write(output_file* f, const world* w) {
    std::vector<uint8_t> bytes;
    if (!saved_world_encode(w, w->frames_done, &bytes)) {
        if (f->error == 0)
            f->error = ENOMEM;
        return false;
    }
    return output_file_write(f, bytes.data(), bytes.size()) && output_file_flush(f);
}

// The bytes are copied into s, so data need not outlive the call.
bool saved_world_parse(const void* data, size_t size, saved_world* s, std::string* why) {
    byte_source source{-1, static_cast<const uint8_t*>(data), size, 0, fnv_basis};
    return world_parse(&source, s, why);
}

// read_from, when not null, is filled for any regular file, even one whose content is then
// refused; for other failures it is left as it was.
bool saved_world_read(const char* path, saved_world* s, std::string* why, struct stat* read_from) {
    // Not blocked by a FIFO that no one writes: it is refused unread, as a device is.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool read_ok = false;
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *why = "it is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        *why =
            "it is not a regular file: a saved world is read only from a file whose length is "
            "known";
    } else {
        // The length is taken once, here, and is what the header is held to; the file is never
        // measured again.
        byte_source source{fd, nullptr, static_cast<uint64_t>(st.st_size), 0, fnv_basis};
        read_ok = world_parse(&source, s, why);
        if (read_from != nullptr)
            *read_from = st;
    }
    close(fd);
    return read_ok;
}

world* saved_world_build(const saved_world* s) {
    world* w = world_create(&s->arguments);
    saved_world_apply(s, w);
    return w;
}

// Overwrites the frame count, seeds, cells and food of a world that already exists, which must
// have the same board size, cells and workers as s.
void saved_world_apply(const saved_world* s, world* w) {
    board* b = w->board;
    assert(b->width == s->arguments.width && b->height == s->arguments.height &&
           b->cells_nb == s->arguments.cells && w->workers_nb == s->arguments.workers);
    w->frames_done = s->frames;
    for (int32_t i = 0; i < w->workers_nb; i++)
        *w->workers[i].seed = s->seeds[i];
    for (int32_t id = 0; id < b->cells_nb; id++)
        b->cells[id] = s->cells[id];
    const int64_t per_column = static_cast<int64_t>(column_bytes(b->height));
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++) {
            // Row 9 of a board 10 high is bit 1 of its column's second byte. Empty slots are
            // stored as well as full ones, so no food of the earlier grid remains.
            const uint8_t bits = s->food[x * per_column + y / 8];
            food_store(b, x, y, bits >> y % 8 & 1);
        }
    // The summary may still name words that the set-up grid filled: the refresh drops them.
    food_refresh(b, 0, 1);
}

// The mixing step of SplitMix64, over the reseed in the high 32 bits and the index in the low
// ones: reseed 1 and index 2 start from 0x0000000100000002. Different pairs thus start from
// different values, though two results may coincide once cut to 32 bits. The same pair gives the
// same seed again.
uint32_t reseed_value(uint32_t reseed, int32_t index) {
    uint64_t z = (uint64_t{reseed} << 32 | static_cast<uint32_t>(index)) + 0x9e3779b97f4a7c15u;
    z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9u;
    z = (z ^ z >> 27) * 0x94d049bb133111ebu;
    return static_cast<uint32_t>(z ^ z >> 31);
}

// Replaces the seeds alone, whatever they were; cells, food and frame count stay. It changes s and
// no world, so it has to come before saved_world_build or saved_world_apply to have an effect.
void saved_world_reseed(saved_world* s, uint32_t reseed) {
    for (size_t i = 0; i < s->seeds.size(); i++)
        s->seeds[i] = reseed_value(reseed, static_cast<int32_t>(i));
}

}  // namespace blobule

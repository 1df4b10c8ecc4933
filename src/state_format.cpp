/*
 * Writes a world's state as text and a picture as a binary PPM, and reads the text back.
 * state_write and state_parse must change together: the parser expects the writer's lines in the
 * same order with the same number of fields. It loads one line at a time into a state_line, whose
 * checks convert the fields and leave the reason for a refusal in the caller's string. Food is
 * kept only as a count and a hash, so a state read back can be compared with a board but cannot
 * rebuild it.
 */
#include "state_format.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

namespace blobule {

uint64_t food_hash(const board* b, int64_t* full_nb) {
    uint64_t h = 0xcbf29ce484222325u;
    *full_nb = 0;
    // The order of the loops is part of the result: going row by row would give another hash for
    // the same food.
    for (int32_t x = 0; x < b->width; x++)
        for (int32_t y = 0; y < b->height; y++) {
            const uint8_t slot = food_load(b, x, y);
            *full_nb += slot != 0;
            // The slot's value enters the hash, while full_nb counts any nonzero slot as one. The
            // product wraps modulo 2^64, as unsigned arithmetic does and the hash needs.
            h ^= slot;
            h *= 0x100000001b3u;
        }
    return h;
}

bool state_write(output_file* f, const world* w, int64_t frames) {
    const board* b = w->board;
    output_file_printf(f, "frames %" PRId64 "\n", frames);
    for (int32_t i = 0; i < w->workers_nb; i++)
        output_file_printf(f, "worker %" PRId32 " %" PRIu32 "\n", i, *w->workers[i].seed);
    // Dead cells are written too, so that ids run without a gap, as cell_parse requires.
    for (int32_t id = 0; id < b->cells_nb; id++) {
        const cell* c = &b->cells[id];
        output_file_printf(f,
                           "cell %" PRId32 " %u %" PRId32 " %" PRId32 " %" PRIu32 " %" PRId32
                           " %" PRId32 " %" PRIu32 " %" PRId32 "\n",
                           c->id, unsigned{c->alive}, c->x, c->y, c->direction, c->mass, c->radius,
                           c->color, c->mass_cap);
    }
    int64_t full_nb;
    // A statement of its own, because the call fills full_nb: as an argument beside it, it might
    // be evaluated too late.
    const uint64_t hash = food_hash(b, &full_nb);
    output_file_printf(f, "food %" PRId64 " %016" PRIx64 "\n", full_nb, hash);
    return output_file_flush(f);
}

std::string ppm_header(int32_t width, int32_t height) {
    return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
}

bool ppm_write(output_file* f, const graphics* g) {
    const std::string header = ppm_header(g->width, g->height);
    output_file_write(f, header.data(), header.size());
    std::vector<unsigned char> row(static_cast<size_t>(g->width) * 3);
    // y is 64 bits wide so that y * width cannot overflow 32 bits in a large picture.
    for (int64_t y = 0; y < g->height; y++) {
        const uint32_t* pixels = g->pixels + y * g->width;
        for (int32_t x = 0; x < g->width; x++) {
            // The casts keep the low 8 bits: 0x00112233 gives 0x11, 0x22, 0x33, and the top byte
            // is dropped.
            row[3 * x] = static_cast<unsigned char>(pixels[x] >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(pixels[x] >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(pixels[x]);
        }
        if (!output_file_write(f, row.data(), row.size()))
            return false;
    }
    return output_file_flush(f);
}

namespace {

// One line of a state: its tag, then whole numbers, each within its type.
struct state_line {
    // The tag is words[0], so field k is words[k]. Call tagged before field, which does not check
    // that the word exists.
    std::vector<std::string> words;
    std::string* why;

    bool tagged(const char* tag, size_t fields_nb) const {
        if (words.empty() || words[0] != tag) {
            *why = std::string("expected a line '") + tag + " ...'";
            return false;
        }
        if (words.size() != fields_nb + 1) {
            *why = std::string("expected ") + std::to_string(fields_nb) + " fields after '" + tag +
                   "'";
            return false;
        }
        return true;
    }

    // Field k (from 1, after the tag) as a number from lo to hi.
    template <typename number_t>
    bool field(size_t k, int64_t lo, int64_t hi, number_t* value) const {
        const std::string& word = words[k];
        const size_t digits_at = !word.empty() && word[0] == '-' ? 1 : 0;
        // Checked by hand because strtoll is laxer: it would take "+5", and read "12x" as 12. A
        // lone "-" fails here, having nothing after the sign.
        const bool digits = word.size() > digits_at &&
                            word.find_first_not_of("0123456789", digits_at) == std::string::npos;
        if (!digits) {
            *why = "not a whole number: " + word;
            return false;
        }
        // strtoll sets errno on overflow but does not clear it on success, so an earlier error
        // would be mistaken for one here.
        errno = 0;
        const long long v = std::strtoll(word.c_str(), nullptr, 10);
        if (errno != 0 || v < lo || v > hi) {
            *why = word + " is out of range";
            return false;
        }
        *value = static_cast<number_t>(v);
        return true;
    }
};

// The hash as the state writes it: 16 hexadecimal digits, in lower case.
bool hash_parse(const std::string& word, uint64_t* hash) {
    // With exactly 16 digits the value fits in 64 bits, so the conversion cannot overflow.
    if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    *hash = std::strtoull(word.c_str(), nullptr, 16);
    return true;
}

bool cell_parse(const state_line& l, int32_t id, cell* c) {
    const int64_t i32_lo = INT32_MIN, i32_hi = INT32_MAX, u32_hi = UINT32_MAX;
    // The chain stops at the first failure, so why tells of the leftmost bad field. The limits are
    // held in 64 bits, where both signed and unsigned ranges fit.
    if (!l.tagged("cell", 9) || !l.field(1, i32_lo, i32_hi, &c->id) ||
        !l.field(2, 0, UINT8_MAX, &c->alive) || !l.field(3, i32_lo, i32_hi, &c->x) ||
        !l.field(4, i32_lo, i32_hi, &c->y) || !l.field(5, 0, u32_hi, &c->direction) ||
        !l.field(6, i32_lo, i32_hi, &c->mass) || !l.field(7, i32_lo, i32_hi, &c->radius) ||
        !l.field(8, 0, u32_hi, &c->color) || !l.field(9, i32_lo, i32_hi, &c->mass_cap))
        return false;
    // id is the number of cells already read, so ids 0, 1, 3 fail at the third line, and a
    // repeated id fails as well.
    if (c->id != id) {
        *l.why = "cells out of order";
        return false;
    }
    return true;
}

}  // namespace

bool state_parse(const std::string& text, world_state* s, int64_t* line_nb, std::string* why) {
    *s = world_state{};
    std::istringstream lines(text);
    std::string text_line;
    state_line l{{}, why};
    *line_nb = 0;
    auto next = [&] {
        // Counted before the read, so a text that ends early is blamed on the line that should
        // have come next.
        ++*line_nb;
        l.words.clear();
        if (!std::getline(lines, text_line)) {
            *why = "the state ends early";
            return false;
        }
        std::istringstream in(text_line);
        for (std::string word; in >> word;)
            l.words.push_back(word);
        return true;
    };
    // The last next() loads the line that the worker loop looks at first.
    if (!next() || !l.tagged("frames", 1) || !l.field(1, 0, INT64_MAX, &s->frames) || !next())
        return false;
    // Each loop reads one line ahead and stops at the first with another tag, leaving it loaded
    // for the section that follows. A blank line has no words, hence the test for empty.
    while (!l.words.empty() && l.words[0] == "worker") {
        int32_t index;
        uint32_t seed;
        if (!l.tagged("worker", 2) || !l.field(1, 0, INT32_MAX, &index) ||
            !l.field(2, 0, UINT32_MAX, &seed))
            return false;
        if (index != static_cast<int64_t>(s->seeds.size())) {
            *why = "workers out of order";
            return false;
        }
        s->seeds.push_back(seed);
        if (!next())
            return false;
    }
    if (s->seeds.empty()) {
        *why = "expected a line 'worker ...'";
        return false;
    }
    while (!l.words.empty() && l.words[0] == "cell") {
        cell c;
        if (!cell_parse(l, static_cast<int32_t>(s->cells.size()), &c))
            return false;
        s->cells.push_back(c);
        if (!next())
            return false;
    }
    if (s->cells.empty()) {
        *why = "expected a line 'cell ...'";
        return false;
    }
    // The line that ended the cells is judged here, so a misspelt tag among them is reported as a
    // missing food line.
    if (!l.tagged("food", 2) || !l.field(1, 0, INT64_MAX, &s->food_nb))
        return false;
    if (!hash_parse(l.words[2], &s->food_hash)) {
        *why = "the hash is not 16 hexadecimal digits: " + l.words[2];
        return false;
    }
    ++*line_nb;
    // A final newline after the food line is accepted, since nothing follows it; one more blank
    // line is refused.
    if (std::getline(lines, text_line)) {
        *why = "more after the food line";
        return false;
    }
    return true;
}

}  // namespace blobule

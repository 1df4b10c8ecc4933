// Checks a state file of blobule-headless against every rule that holds whatever the timing:
//   state_check <state file> <frames> <the ten arguments of the run>
// Prints one summary line and exits 0, or names the first broken rule and exits 1.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "main.h"

namespace {

struct checker {
    const char* path;
    int64_t line_nb = 0;

    [[noreturn]] void broken(const std::string& what) const {
        std::fprintf(stderr, "state_check: %s: line %" PRId64 ": %s\n", path, line_nb,
                     what.c_str());
        std::exit(1);
    }

    void expect(bool holds, const std::string& what) const {
        if (!holds)
            broken(what);
    }
};

// The fields of one line after its tag, all whole numbers, and nothing else on it.
std::vector<int64_t> fields(const checker& c, const std::string& line, const std::string& tag,
                            size_t count) {
    std::istringstream in(line);
    std::string word;
    c.expect(static_cast<bool>(in >> word) && word == tag, "expected a line '" + tag + " ...'");
    std::vector<int64_t> values;
    while (in >> word) {
        char* end;
        errno = 0;
        values.push_back(std::strtoll(word.c_str(), &end, 10));
        c.expect(
            *end == '\0' && errno == 0 && std::isdigit(static_cast<unsigned char>(word.back())),
            "not a number: " + word);
    }
    c.expect(values.size() == count, "expected " + std::to_string(count) + " numbers");
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 + blobule::args_nb) {
        std::fputs("usage: state_check <state file> <frames> <the ten arguments>\n", stderr);
        return 2;
    }
    blobule::args a;
    if (blobule::args_parse(&a, blobule::args_nb, argv + 3) != blobule::args_status::ok) {
        std::fputs("state_check: the arguments are not a valid run\n", stderr);
        return 2;
    }
    checker c{argv[1]};
    std::ifstream in(argv[1]);
    std::string line;
    auto next = [&] {
        c.line_nb++;
        c.expect(static_cast<bool>(std::getline(in, line)), "the file ends early");
    };

    next();
    c.expect(fields(c, line, "frames", 1)[0] == std::strtoll(argv[2], nullptr, 10),
             "not the frames asked for");
    for (int32_t i = 0; i < a.workers; i++) {
        next();
        const std::vector<int64_t> w = fields(c, line, "worker", 2);
        c.expect(w[0] == i, "workers out of order");
        c.expect(w[1] >= 0 && w[1] <= UINT32_MAX, "a generator state beyond 32 bits");
    }

    // A cell spawns at most a radius beyond an edge, and a turn sends it back within two frames
    // of pulls no longer than that; nothing should ever be far beyond.
    const auto largest_radius =
        static_cast<int64_t>(std::sqrt(static_cast<double>(a.height)) * 6.0 + 4.0);
    const int64_t margin = 4 * largest_radius + 100;
    int64_t alive_nb = 0, mass_max = 0, radius_max = 0;
    for (int32_t id = 0; id < a.cells; id++) {
        next();
        const std::vector<int64_t> f = fields(c, line, "cell", 9);
        const int64_t alive = f[1], x = f[2], y = f[3], direction = f[4], mass = f[5],
                      radius = f[6], color = f[7], mass_cap = f[8];
        c.expect(f[0] == id, "cells out of order");
        c.expect(alive == 0 || alive == 1, "alive is neither 0 nor 1");
        c.expect(direction >= 0 && direction <= 8, "no such heading");
        c.expect(mass_cap == a.height, "mass_cap is not the height");
        c.expect(mass >= 5 && mass <= mass_cap, "mass out of 5 .. mass_cap");
        c.expect(radius == static_cast<int64_t>(std::sqrt(static_cast<double>(mass)) * 6.0 + 4.0),
                 "radius is not sqrt(mass) * 6 + 4");
        c.expect(color >= 255 && color <= 16776960, "colour out of 255 .. 16776960");
        c.expect(x >= -margin && x <= a.width + margin && y >= -margin && y <= a.height + margin,
                 "centre far beyond the board");
        alive_nb += alive;
        if (mass > mass_max) {
            mass_max = mass;
            radius_max = radius;
        }
    }

    c.line_nb++;
    c.expect(static_cast<bool>(std::getline(in, line)), "no food line");
    std::istringstream food(line);
    std::string tag, hash, rest;
    int64_t food_nb = -1;
    c.expect(static_cast<bool>(food >> tag >> food_nb >> hash) && tag == "food" && !(food >> rest),
             "expected 'food <count> <hash>'");
    c.expect(food_nb >= 0 && food_nb <= int64_t{a.width} * a.height,
             "food count out of 0 .. width * height");
    c.expect(std::regex_match(hash, std::regex("[0-9a-f]{16}")), "the hash is not 16 hex digits");
    c.line_nb++;
    c.expect(!std::getline(in, line), "more after the food line");

    std::printf("%" PRId32 " of %" PRId32 " cells alive, largest mass %" PRId64 " (radius %" PRId64
                "), %" PRId64 " food\n",
                static_cast<int32_t>(alive_nb), a.cells, mass_max, radius_max, food_nb);
    return 0;
}

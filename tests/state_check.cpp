// Checks a state file of blobule-headless against every rule that holds whatever the timing:
//   state_check <state file> <frames> <the ten arguments of the run>
// Prints one summary line and exits 0, or names the first broken rule and exits 1.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "main.h"
#include "state_format.h"

namespace {

struct checker {
    const char* path;

    [[noreturn]] void broken(int64_t line_nb, const std::string& what) const {
        std::fprintf(stderr, "state_check: %s: line %" PRId64 ": %s\n", path, line_nb,
                     what.c_str());
        std::exit(1);
    }

    void expect(bool holds, int64_t line_nb, const std::string& what) const {
        if (!holds)
            broken(line_nb, what);
    }
};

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
    const checker c{argv[1]};
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    blobule::world_state s;
    int64_t line_nb = 0;
    std::string why;
    if (!in || !blobule::state_parse(text.str(), &s, &line_nb, &why))
        c.broken(line_nb, in ? why : "cannot be read");

    // Where each record stands: frames, the workers, the cells, the food.
    const int64_t first_worker_line = 2;
    const int64_t first_cell_line = first_worker_line + a.workers;
    const int64_t food_line = first_cell_line + a.cells;
    c.expect(s.frames == std::strtoll(argv[2], nullptr, 10), 1, "not the frames asked for");
    c.expect(s.seeds.size() == static_cast<size_t>(a.workers), first_worker_line,
             "expected " + std::to_string(a.workers) + " workers, not " +
                 std::to_string(s.seeds.size()));
    c.expect(
        s.cells.size() == static_cast<size_t>(a.cells), first_cell_line,
        "expected " + std::to_string(a.cells) + " cells, not " + std::to_string(s.cells.size()));

    // A cell spawns at most a radius beyond an edge, and a turn sends it back within two frames
    // of pulls no longer than that; nothing should ever be far beyond.
    const auto largest_radius =
        static_cast<int64_t>(std::sqrt(static_cast<double>(a.height)) * 6.0 + 4.0);
    const int64_t margin = 4 * largest_radius + 100;
    int64_t alive_nb = 0, mass_max = 0, radius_max = 0;
    for (int32_t id = 0; id < a.cells; id++) {
        const blobule::cell& cell = s.cells[id];
        const int64_t line = first_cell_line + id;
        const int64_t x = cell.x, y = cell.y, mass = cell.mass, radius = cell.radius;
        c.expect(cell.alive == 0 || cell.alive == 1, line, "alive is neither 0 nor 1");
        c.expect(cell.direction <= 8, line, "no such heading");
        c.expect(cell.mass_cap == a.height, line, "mass_cap is not the height");
        c.expect(mass >= 5 && mass <= cell.mass_cap, line, "mass out of 5 .. mass_cap");
        c.expect(radius == static_cast<int64_t>(std::sqrt(static_cast<double>(mass)) * 6.0 + 4.0),
                 line, "radius is not sqrt(mass) * 6 + 4");
        c.expect(cell.color >= 255 && cell.color <= 16776960, line,
                 "colour out of 255 .. 16776960");
        c.expect(x >= -margin && x <= a.width + margin && y >= -margin && y <= a.height + margin,
                 line, "centre far beyond the board");
        alive_nb += cell.alive;
        if (mass > mass_max) {
            mass_max = mass;
            radius_max = radius;
        }
    }
    c.expect(s.food_nb <= int64_t{a.width} * a.height, food_line,
             "food count out of 0 .. width * height");

    std::printf("%" PRId32 " of %" PRId32 " cells alive, largest mass %" PRId64 " (radius %" PRId64
                "), %" PRId64 " food\n",
                static_cast<int32_t>(alive_nb), a.cells, mass_max, radius_max, s.food_nb);
    return 0;
}

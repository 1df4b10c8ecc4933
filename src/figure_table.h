// The columns of a frame's figures, in one table: their names, what each holds, the field of
// frame_stats it is read from, and how the explorer shows it. The --stats header and rows,
// --figures, the overlay's line and the explorer's graph all read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame.h"

namespace blobule {

struct figure_entry {
    const char* name;  // its column in the CSV header
    int64_t frame_stats::*field;
    const char* meaning;  // for --figures
    // Its word in the overlay's line, or null when the line leaves it out.
    const char* overlay = nullptr;
    // Shown in the overlay's field before it, a space apart rather than two.
    bool overlay_joined = false;
    // Shown in the overlay as a share of the world's cells.
    bool overlay_of_cells = false;
    // Counted from the frame's events, which the first frame shown of a resumed world lacks.
    bool from_events = false;
    // Its legend in the explorer's graph, or null when the graph leaves it out; its colour there.
    const char* graph = nullptr;
    uint32_t graph_rgb = 0;
};

// In the order of the --stats columns, the frame first.
inline constexpr figure_entry figure_table[] = {
    {.name = "frame",
     .field = &frame_stats::frame,
     .meaning = "the frame's number: from 1, or on from the saved frames after --resume",
     .overlay = "frame"},
    {.name = "alive",
     .field = &frame_stats::alive,
     .meaning = "live cells",
     .overlay = "cells",
     .overlay_of_cells = true,
     .graph = "cells alive",
     .graph_rgb = 0xffdc00},
    {.name = "mass_total",
     .field = &frame_stats::mass_total,
     .meaning = "the sum of the live cells' masses (0 when none lives)",
     .overlay = "mass",
     .graph = "total mass",
     .graph_rgb = 0x00dcff},
    {.name = "mass_max",
     .field = &frame_stats::mass_max,
     .meaning = "the largest of the live cells' masses (0 when none lives)",
     .overlay = "max",
     .overlay_joined = true},
    {.name = "food",
     .field = &frame_stats::food,
     .meaning = "full slots of the grid, under a disc or not",
     .overlay = "food",
     .graph = "food",
     .graph_rgb = 0xff5050},
    {.name = "eaten",
     .field = &frame_stats::eaten,
     .meaning = "eat events applied in the frame",
     .overlay = "eaten",
     .from_events = true},
    {.name = "resurrected",
     .field = &frame_stats::resurrected,
     .meaning = "cells brought back in the frame's phase 1",
     .overlay = "back",
     .overlay_joined = true,
     .from_events = true},
    {.name = "food_eaten",
     .field = &frame_stats::food_eaten,
     .meaning = "slots cleared in phase 1"},
    {.name = "food_spawned",
     .field = &frame_stats::food_spawned,
     .meaning = "slots filled in phase 1"},
};
inline constexpr size_t figures_nb = std::size(figure_table);

// The entry of that name, or null.
const figure_entry* figure_named(const char* name);

inline int64_t figure_value(const frame_stats* s, const figure_entry* e) {
    return s->*(e->field);
}

// The --stats header: the names, comma-separated, and a newline.
std::string figures_header();
// A --stats row of s into text (room for figures_row_most bytes), newline ended; its length.
inline constexpr size_t figures_row_most = figures_nb * 21;
size_t figures_row(const frame_stats* s, char* text);
// --figures: a line a column, its name, a tab and its meaning.
std::string figures_listing();

}  // namespace blobule

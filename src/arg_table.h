// The ten arguments of a world, in one table: their names, types, accepted values, the words
// that give them, and the example world's values. The command line, the saved world's codec,
// its difference message, the named parameters and the help all read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "main.h"

namespace blobule {

enum class arg_type { int32, uint32, real };

struct arg_entry {
    const char* name;  // as the CSV header writes it, and the named option after "--"
    arg_type type;
    // The field of args that holds it, the one of its type.
    int32_t args::*int32_field;
    uint32_t args::*uint32_field;
    double args::*real_field;
    // The values accepted, in words that follow "must be"; null: any.
    const char* range;
    // Whether a's value keeps the argument's own rule; null: every value does.
    bool (*kept)(const args* a);
    const char* fallback;  // the value a name left out takes: the example world's
    const char* meaning;   // for the help
};

constexpr arg_entry int32_arg(const char* name, int32_t args::*field, const char* range,
                              bool (*kept)(const args*), const char* fallback,
                              const char* meaning) {
    return {name, arg_type::int32, field, nullptr, nullptr, range, kept, fallback, meaning};
}

constexpr arg_entry real_arg(const char* name, double args::*field, const char* range,
                             bool (*kept)(const args*), const char* fallback, const char* meaning) {
    return {name, arg_type::real, nullptr, nullptr, field, range, kept, fallback, meaning};
}

// In the order of the command line, whose rules are checked in this order; a NaN initial_food is
// neither below 0 nor above 1, and passes.
inline constexpr arg_entry arg_table[args_nb] = {
    int32_arg(
        "width", &args::width, "at least 16", [](const args* a) { return a->width > 15; }, "800",
        "board width in pixels"),
    int32_arg(
        "height", &args::height, "at least 9", [](const args* a) { return a->height > 8; }, "450",
        "board height in pixels, and a cell's largest mass"),
    {"seed", arg_type::uint32, nullptr, &args::seed, nullptr, nullptr, nullptr, "0",
     "random seed: the same arguments build the same world"},
    real_arg(
        "initial_food", &args::initial_food, "from 0 to 1",
        [](const args* a) { return !(a->initial_food < 0 || a->initial_food > 1); }, "0.001",
        "chance that a pixel starts with food"),
    real_arg(
        "prob_change_dir", &args::prob_change_dir, "above 0 and at most 1",
        [](const args* a) { return a->prob_change_dir > 0 && !(a->prob_change_dir > 1); }, "0.01",
        "chance per frame that a cell takes a new heading"),
    real_arg(
        "prob_resurrection", &args::prob_resurrection, "above 0",
        [](const args* a) { return a->prob_resurrection > 0; }, "0.05",
        "chance per frame that an eaten cell comes back"),
    real_arg(
        "prob_new_food", &args::prob_new_food, "above 0 and at most 1",
        [](const args* a) { return a->prob_new_food > 0 && !(a->prob_new_food > 1); }, "0.1",
        "chance of a new food each time a cell feeds"),
    int32_arg(
        "freq", &args::freq, "at least 1", [](const args* a) { return a->freq > 0; }, "30",
        "frames per second"),
    int32_arg(
        "workers", &args::workers, "at least 1", [](const args* a) { return a->workers > 0; }, "4",
        "workers, each simulating a fixed share of the cells"),
    int32_arg(
        "cells", &args::cells, "at least workers", [](const args* a) { return a->cells > 0; }, "10",
        "number of cells"),
};

// The bytes a saved world gives the ten, each in its own type.
constexpr size_t args_bytes() {
    size_t bytes = 0;
    for (const arg_entry& e : arg_table)
        bytes += e.type == arg_type::real ? sizeof(double) : sizeof(int32_t);
    return bytes;
}

// The entry called name, spelt with underscores or hyphens ("prob-new-food"), or null.
const arg_entry* arg_named(const char* name);
inline size_t arg_index(const arg_entry* e) {
    return static_cast<size_t>(e - arg_table);
}

// Text converted as blobule converts its arguments: strtol in base 10 narrowed to the low 32
// bits, or strtod, without an end pointer.
void arg_convert(const arg_entry* e, args* a, const char* text);
// Text read whole, as a named parameter is: what it is not, in words that follow "must be",
// or empty when it is one number of the entry's type that fits it; a is set in both cases.
std::string arg_convert_whole(const arg_entry* e, args* a, const char* text);

// The entry's value in a, as digits: a double in the shortest text that reads back to it.
std::string arg_text(const arg_entry* e, const args* a);
// Probabilities are compared as numbers, NaN equal to NaN.
bool arg_same(const arg_entry* e, const args* a, const args* b);

// The values of the example world.
args args_example();

// The first rule of the command line, in its order, that a breaks: the entry it blames, or null
// when a keeps them all. *range gets the values accepted, in words.
const arg_entry* args_broken(const args* a, std::string* range);
// The first rule a's values break, as "width must be at least 16, not 15", or empty when they
// keep every one. given, when not null, holds each argument's text as given (null entries:
// none), which the sentence quotes in place of the value.
std::string args_fault(const args* a, const char* const* given = nullptr);

// The first of the ten in which given differs from saved, as "seed is 5 here but 7 in the
// saved world"; empty when none does.
std::string args_difference(const args* given, const args* saved);

}  // namespace blobule

/*
 * Turns the ten positional arguments into an args record and checks them. args_parse converts and
 * then asks args_fault for a broken rule, and args_read turns the outcome into a message and an
 * exit status.
 */
#include "main.h"

#include <cstdio>
#include <cstdlib>

namespace blobule {

const char* const usage_text =
    "\nblobule <width> <height> <seed> <initial_food> <prob_change_dir> <prob_resurrection> "
    "<prob_new_food> <freq> <workers> <cells>\n\nExample : blobule 800 450 0 0.001 0.01 0.05 "
    "0.1 30 4 10\n\n";
const char* const bad_value_text = "Bad argument value\n";

namespace {

// strtol without an end pointer, narrowed to its low 32 bits.
uint32_t integer_arg(const char* text) {
    // Conversion stops at the first character that does not fit: "12abc" gives 12 and "abc" gives
    // 0. No error is reported, so only the rules in args_fault can turn a value down.
    return static_cast<uint32_t>(static_cast<uint64_t>(std::strtol(text, nullptr, 10)));
}

}  // namespace

const char* args_fault(const args* a) {
    const struct {
        bool kept;
        const char* broken;
    } rules[] = {
        {a->width > 15, "width is below 16"},
        {a->height > 8, "height is below 9"},
        {!(a->initial_food < 0 || a->initial_food > 1), "initial_food is not from 0 to 1"},
        {a->prob_change_dir > 0 && !(a->prob_change_dir > 1),
         "prob_change_dir is not above 0 and at most 1"},
        {a->prob_resurrection > 0, "prob_resurrection is not above 0"},
        {a->prob_new_food > 0 && !(a->prob_new_food > 1),
         "prob_new_food is not above 0 and at most 1"},
        {a->freq > 0, "freq is below 1"},
        {a->workers > 0, "workers is below 1"},
        {a->cells > 0, "cells is below 1"},
        {a->cells >= a->workers, "cells is below workers"},
    };
    // The table's order decides which fault is named: a width of 10 with 0 workers reports the
    // width.
    for (const auto& rule : rules)
        if (!rule.kept)
            return rule.broken;
    return nullptr;
}

args_status args_parse(args* a, int count, const char* const* values) {
    // Tested before any value is read, as the lines below index values up to 9. On this return the
    // record is untouched.
    if (count != args_nb)
        return args_status::wrong_count;
    a->width = static_cast<int32_t>(integer_arg(values[0]));
    a->height = static_cast<int32_t>(integer_arg(values[1]));
    a->seed = integer_arg(values[2]);
    a->initial_food = std::strtod(values[3], nullptr);
    a->prob_change_dir = std::strtod(values[4], nullptr);
    a->prob_resurrection = std::strtod(values[5], nullptr);
    a->prob_new_food = std::strtod(values[6], nullptr);
    a->freq = static_cast<int32_t>(integer_arg(values[7]));
    a->workers = static_cast<int32_t>(integer_arg(values[8]));
    a->cells = static_cast<int32_t>(integer_arg(values[9]));
    // The record stays filled in when a rule is broken, so a caller can still pass it to
    // args_fault for the reason.
    return args_fault(a) == nullptr ? args_status::ok : args_status::bad_value;
}

int args_read(args* a, int count, const char* const* values) {
    switch (args_parse(a, count, values)) {
        case args_status::ok:
            return 0;
        case args_status::wrong_count:
            std::fputs(usage_text, stderr);
            return 1;
        case args_status::bad_value:
            std::fputs(bad_value_text, stderr);
            return 1;
    }
    return 1;
}

}  // namespace blobule

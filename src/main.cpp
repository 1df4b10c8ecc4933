/*
 * Converts the positional arguments through arg_table and checks the result; args_read wraps
 * args_parse, turning its status into a message on stderr and an exit status.
 */
#include "main.h"

#include <cstdio>

#include "arg_table.h"

namespace blobule {

const char* const usage_text =
    "\nblobule <width> <height> <seed> <initial_food> <prob_change_dir> <prob_resurrection> "
    "<prob_new_food> <freq> <workers> <cells>\n\nExample : blobule 800 450 0 0.001 0.01 0.05 "
    "0.1 30 4 10\n\n";
const char* const bad_value_text = "Bad argument value\n";

args_status args_parse(args* a, int count, const char* const* values) {
    // Must come first, as the loop below indexes values without checking bounds.
    if (count != args_nb)
        return args_status::wrong_count;
    for (const arg_entry& e : arg_table)
        arg_convert(&e, a, values[arg_index(&e)]);
    std::string range;
    // Values are checked after all are converted, so on bad_value a has already been written to.
    return args_broken(a, &range) == nullptr ? args_status::ok : args_status::bad_value;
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

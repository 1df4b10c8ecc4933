// The command line of blobule; blobule-headless and blobule-explore read their positional
// arguments the same way (arg_table.h holds what each argument is).
#pragma once

#include <cstdint>

namespace blobule {

struct args {
    int32_t width;
    int32_t height;
    uint32_t seed;
    double initial_food;
    double prob_change_dir;
    double prob_resurrection;
    double prob_new_food;
    int32_t freq;
    int32_t workers;
    int32_t cells;
};

inline constexpr int args_nb = 10;

extern const char* const usage_text;
extern const char* const bad_value_text;

enum class args_status { ok, wrong_count, bad_value };

// Converts and validates the positional arguments (values[0] is the width), with no message.
args_status args_parse(args* a, int count, const char* const* values);

// Parses the positional arguments; on failure writes the usage text or the bad-value message
// and returns exit status 1, on success 0.
int args_read(args* a, int count, const char* const* values);

}  // namespace blobule

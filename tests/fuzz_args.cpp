// libFuzzer target for the ten arguments that all three programs read, as blobule reads them.
// An input is the argument list, one argument a line (a last newline ends the last argument).
// Whatever it is, args_read must end in exactly one of: the usage text, the bad-value message,
// or accepted values in range; and the table's sentence must name a fault exactly when there is
// one.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arg_table.h"
#include "main.h"

using namespace blobule;

namespace {

[[noreturn]] void broken(const char* what, const std::string& written) {
    std::fprintf(stderr, "fuzz_args: %s; written: [%s]\n", what, written.c_str());
    std::abort();
}

// NaN passes as initial_food: it is neither below 0 nor above 1.
bool in_range(const args& a) {
    const bool food_ok = std::isnan(a.initial_food) || (a.initial_food >= 0 && a.initial_food <= 1);
    return a.width >= 16 && a.height >= 9 && food_ok && a.prob_change_dir > 0 &&
           a.prob_change_dir <= 1 && a.prob_resurrection > 0 && a.prob_new_food > 0 &&
           a.prob_new_food <= 1 && a.freq >= 1 && a.workers >= 1 && a.cells >= a.workers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        words.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> values;
    for (const std::string& w : words)
        values.push_back(w.c_str());
    const int count = static_cast<int>(values.size());

    // What args_read writes, caught in memory.
    char* text = nullptr;
    size_t length = 0;
    FILE* const real_stderr = stderr;
    stderr = open_memstream(&text, &length);
    if (stderr == nullptr)
        std::abort();
    args a;
    const int status = args_read(&a, count, values.data());
    std::fclose(stderr);
    stderr = real_stderr;
    const std::string written(text, length);
    std::free(text);

    if (count != args_nb) {
        if (status != 1 || written != usage_text)
            broken("a wrong count without the usage text and status 1", written);
    } else if (status == 0) {
        if (!written.empty() || !in_range(a))
            broken("accepted, but with a message or a value out of range", written);
    } else if (status != 1 || written != bad_value_text) {
        broken("ten arguments neither accepted nor a bad value with status 1", written);
    }
    if (count == args_nb && args_fault(&a, values.data()).empty() != (status == 0))
        broken("the table's sentence and blobule's verdict disagree", written);
    return 0;
}

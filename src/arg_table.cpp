/*
 * Converts arguments between text and the fields of args, and checks them, each function working
 * from the entries of arg_table. An entry's type picks which of its member pointers is followed,
 * so that pointer must match the type. Reading is lenient in arg_convert and strict in
 * arg_convert_whole, which runs the first and then judges the same text. The rules on values are
 * tested apart from this, by args_broken on a filled args, and args_fault words what it finds.
 */
#include "arg_table.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace blobule {

namespace {

// The bounds of a whole number that a named parameter may give: a seed's low 32 bits are its
// state, so both a negative seed and one above INT32_MAX name one.
constexpr long long whole_lowest = INT32_MIN;
long long whole_highest(const arg_entry* e) {
    return e->type == arg_type::uint32 ? UINT32_MAX : INT32_MAX;
}

// The shortest text that reads back as the same double, so two unequal values never print alike in
// args_difference. to_chars writes no terminating zero, hence the end pointer.
std::string number_text(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace

// A '-' given stands for a '_' in the table, not the reverse: a_b is found by a-b too. Both must
// end together, so a mere prefix finds nothing.
const arg_entry* arg_named(const char* name) {
    for (const arg_entry& e : arg_table) {
        size_t i = 0;
        while (e.name[i] != '\0' && (name[i] == e.name[i] || (e.name[i] == '_' && name[i] == '-')))
            i++;
        if (e.name[i] == '\0' && name[i] == '\0')
            return &e;
    }
    return nullptr;
}

void arg_convert(const arg_entry* e, args* a, const char* text) {
    if (e->type == arg_type::real) {
        a->*e->real_field = std::strtod(text, nullptr);
        return;
    }
    // Keeps the low 32 bits: -1 becomes 4294967295 in a uint32 field, and text without a number
    // gives 0.
    const auto bits = static_cast<uint32_t>(static_cast<uint64_t>(std::strtol(text, nullptr, 10)));
    if (e->type == arg_type::uint32)
        a->*e->uint32_field = bits;
    else
        a->*e->int32_field = static_cast<int32_t>(bits);
}

// Empty when the text is good, else what was expected. The field is written in either case.
std::string arg_convert_whole(const arg_entry* e, args* a, const char* text) {
    arg_convert(e, a, text);
    char* end = nullptr;
    // Cleared after arg_convert, whose own strtol may have set it.
    errno = 0;
    if (e->type == arg_type::real) {
        std::strtod(text, &end);
        if (end != text && *end == '\0')
            return "";
        return std::string("a number ") + e->range;
    }
    const long long value = std::strtoll(text, &end, 10);
    const std::string whole = "a whole number ";
    const std::string bounds =
        "from " + std::to_string(whole_lowest) + " to " + std::to_string(whole_highest(e));
    if (end == text || *end != '\0')
        return whole + (e->range != nullptr ? e->range : bounds);
    if (errno == ERANGE || value < whole_lowest || value > whole_highest(e))
        return whole + (e->range != nullptr ? std::string(e->range) + " and at most " +
                                                  std::to_string(whole_highest(e))
                                            : bounds);
    return "";
}

std::string arg_text(const arg_entry* e, const args* a) {
    switch (e->type) {
        case arg_type::int32:
            return std::to_string(a->*e->int32_field);
        case arg_type::uint32:
            return std::to_string(a->*e->uint32_field);
        case arg_type::real:
            return number_text(a->*e->real_field);
    }
    return "";
}

bool arg_same(const arg_entry* e, const args* a, const args* b) {
    switch (e->type) {
        case arg_type::int32:
            return a->*e->int32_field == b->*e->int32_field;
        case arg_type::uint32:
            return a->*e->uint32_field == b->*e->uint32_field;
        case arg_type::real: {
            const double p = a->*e->real_field, q = b->*e->real_field;
            // NaN is unequal to itself; without this, two NaNs would count as a difference.
            return p == q || (std::isnan(p) && std::isnan(q));
        }
    }
    return false;
}

args args_example() {
    args a{};
    for (const arg_entry& e : arg_table)
        arg_convert(&e, &a, e.fallback);
    return a;
}

// The first broken rule in table order, or null with range left untouched.
const arg_entry* args_broken(const args* a, std::string* range) {
    for (const arg_entry& e : arg_table)
        if (e.kept != nullptr && !e.kept(a)) {
            *range = e.range;
            return &e;
        }
    // The last rule, the only one between two arguments.
    if (a->cells < a->workers) {
        *range = "at least workers, " + std::to_string(a->workers);
        return arg_named("cells");
    }
    return nullptr;
}

std::string args_fault(const args* a, const char* const* given) {
    std::string range;
    const arg_entry* e = args_broken(a, &range);
    if (e == nullptr)
        return "";
    // The text as typed, if there is any, since conversion may have changed it: abc would show as
    // 0.
    const char* text = given != nullptr ? given[arg_index(e)] : nullptr;
    return std::string(e->name) + " must be " + range + ", not " +
           (text != nullptr ? std::string(text) : arg_text(e, a));
}

std::string args_difference(const args* given, const args* saved) {
    for (const arg_entry& e : arg_table)
        if (!arg_same(&e, given, saved))
            return std::string(e.name) + " is " + arg_text(&e, given) + " here but " +
                   arg_text(&e, saved) + " in the saved world";
    return "";
}

}  // namespace blobule

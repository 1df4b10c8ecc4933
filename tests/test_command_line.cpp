/*
 * Checks how ten command-line texts become an args value and which words a bad one is met with.
 * The cases start from one valid example, change a single text through example_with and pass the
 * result to args_parse, args_read, args_fault or arg_convert_whole. The enum ties the pieces
 * together: its numbers index the texts, arg_table and the arrays of converted fields. The
 * args_parse cases accept loose texts such as "800px", while the arg_convert_whole cases refuse a
 * text with anything left over.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "arg_table.h"
#include "main.h"

using namespace blobule;

namespace {

// The example of the usage text: every value valid.
const std::array<const char*, 10> example = {"800",  "450", "0",  "0.001", "0.01",
                                             "0.05", "0.1", "30", "4",     "10"};

// Numbered from 0 in the order of the command line. The enum is unscoped so that a name can serve
// directly as an index; moving one without moving the same entry in example and in both got arrays
// would compare the wrong fields.
enum position {
    width,
    height,
    seed,
    initial_food,
    prob_change_dir,
    prob_resurrection,
    prob_new_food,
    freq,
    workers,
    cells
};

// Works on a copy, so example stays valid for the next case. The pointer is stored, not the
// characters: text must outlive the array returned, as the string literals of the tables do.
std::array<const char*, 10> example_with(position at, const char* text) {
    auto values = example;
    values[at] = text;
    return values;
}

}  // namespace

// Too few and too many are both tried, on either side of ten.
TEST(args_parse, count_other_than_ten_is_wrong_count) {
    for (size_t count : {0, 1, 9, 11}) {
        // Valid values throughout: only the count is wrong.
        std::vector<const char*> given(example.begin(), example.end());
        // An eleventh text, so that resize(11) keeps real strings; from ten, it would append a
        // null pointer. The smaller counts drop texts from the end: 9 leaves out cells.
        given.push_back("10");
        given.resize(count);
        args a{};
        EXPECT_EQ(args_parse(&a, static_cast<int>(count), given.data()), args_status::wrong_count)
            << count;
    }
}

// Ranges are probed at their edges, with the other nine texts left at the example's. So the
// workers rows are judged against 10 cells, and the cells rows against 4 workers: "4" passes as
// equal, "3" fails. Of the probabilities, prob_resurrection has no upper bound here.
TEST(args_parse, boundary_values) {
    struct test_case {
        position at;
        const char* text;
        args_status expected;
    };
    const auto ok = args_status::ok;
    const auto bad = args_status::bad_value;
    const test_case cases[] = {
        {width, "15", bad},
        {width, "16", ok},
        {width, "abc", bad},
        {width, "0x10", bad},  // 0, not sixteen
        {width, "1e3", bad},   // 1, not a thousand
        {width, "-16", bad},
        {height, "8", bad},
        {height, "9", ok},
        {initial_food, "0", ok},
        {initial_food, "1", ok},
        {initial_food, "-0.1", bad},
        {initial_food, "1.1", bad},
        {prob_change_dir, "0", bad},
        {prob_change_dir, "1", ok},
        {prob_change_dir, "1.01", bad},
        {prob_change_dir, "-0.5", bad},
        {prob_change_dir, "abc", bad},
        {prob_new_food, "0", bad},
        {prob_new_food, "1", ok},
        {prob_new_food, "1.01", bad},
        {prob_resurrection, "0", bad},
        {prob_resurrection, "-1", bad},
        {prob_resurrection, "1", ok},
        {prob_resurrection, "7.5", ok},
        {prob_resurrection, "1e300", ok},
        {freq, "0", bad},
        {freq, "1", ok},
        {workers, "0", bad},
        {workers, "-1", bad},
        {workers, "10", ok},   // as many workers as cells
        {workers, "11", bad},  // one cell fewer than workers
        {cells, "4", ok},
        {cells, "3", bad},
        {cells, "0", bad},
    };
    for (const test_case& c : cases) {
        const auto values = example_with(c.at, c.text);
        args a{};
        EXPECT_EQ(args_parse(&a, 10, values.data()), c.expected)
            << "position " << c.at + 1 << " = " << c.text;
    }
}

// strtol/strtod without an end pointer, then the low 32 bits of an integer.
TEST(args_parse, conversions) {
    struct test_case {
        position at;
        const char* text;
        double expected;  // the converted field; every value here is exact as a double
    };
    // The seed keeps the low 32 bits as an unsigned number: "-2147483649" gives 4294967296 -
    // 2147483649 = 2147483647. Reading stops at the first character that does not fit, so "12e9"
    // is 12 cells. Each row must still satisfy the range rules, as the status is checked before
    // the value.
    const test_case cases[] = {
        {seed, "abc", 0},
        {seed, "-1", 4294967295.0},
        {seed, "-5", 4294967291.0},
        {seed, "0x10", 0},
        {seed, "1e3", 1},
        {seed, "  +42", 42},
        {seed, "4294967296", 0},
        {seed, "-2147483649", 2147483647.0},
        {width, "800px", 800},
        {width, "4294967312", 16},  // 2^32 + 16
        {height, " 9 rows", 9},
        {freq, "60.9", 60},
        {initial_food, "0.25abc", 0.25},
        {prob_change_dir, ".5", 0.5},
        {prob_resurrection, "7.5x", 7.5},
        {prob_new_food, "1e-1", 0.1},
        {cells, "12e9", 12},
    };
    for (const test_case& c : cases) {
        const auto values = example_with(c.at, c.text);
        args a{};
        ASSERT_EQ(args_parse(&a, 10, values.data()), args_status::ok) << c.text;
        // In the order of position, all widened to double so that one index picks the field under
        // test; a double holds any 32-bit integer exactly.
        const double got[] = {double(a.width), double(a.height),  double(a.seed),
                              a.initial_food,  a.prob_change_dir, a.prob_resurrection,
                              a.prob_new_food, double(a.freq),    double(a.workers),
                              double(a.cells)};
        EXPECT_EQ(got[c.at], c.expected) << "position " << c.at + 1 << " = " << c.text;
    }
}

TEST(args_read, writes_the_exact_message_and_returns_one) {
    // Spelled out in full rather than taken from usage_text, so that a change to that text shows
    // up here.
    const std::string usage =
        "\nblobule <width> <height> <seed> <initial_food> <prob_change_dir> "
        "<prob_resurrection> <prob_new_food> <freq> <workers> <cells>\n\nExample : blobule 800 "
        "450 0 0.001 0.01 0.05 0.1 30 4 10\n\n";
    // The rows with a count of 9 or 0 still carry ten texts: the count alone tells args_read how
    // many were given, and values[0] can be printed on failure.
    struct test_case {
        int count;
        std::array<const char*, 10> values;
        int status;
        std::string message;
    };
    const test_case cases[] = {
        {10, example, 0, ""},
        {9, example, 1, usage},
        {0, example, 1, usage},
        {10, example_with(width, "15"), 1, "Bad argument value\n"},
        {10, example_with(cells, "3"), 1, "Bad argument value\n"},
    };
    for (const test_case& c : cases) {
        args a{};
        // GoogleTest allows one stderr capture at a time, so this one must be ended by
        // GetCapturedStderr before the next row begins.
        testing::internal::CaptureStderr();
        const int status = args_read(&a, c.count, c.values.data());
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.count << " arguments, width " << c.values[0];
        EXPECT_EQ(written, c.message) << c.count << " arguments, width " << c.values[0];
    }
}

// blobule's usage text names the table's arguments in its order, and its example is the world
// whose values a name left out takes.
TEST(arg_table, holds_the_command_line) {
    // This example is the line being built and hides the array of the same name inside the test.
    std::string names, example = "Example : blobule";
    for (const arg_entry& e : arg_table) {
        names += std::string(names.empty() ? "blobule" : "") + " <" + e.name + ">";
        example += std::string(" ") + e.fallback;
    }
    const std::string usage = usage_text;
    // The newlines on both sides make the match a whole line: an argument in the usage text but
    // not in the table fails too.
    EXPECT_NE(usage.find("\n" + names + "\n"), std::string::npos) << names;
    EXPECT_NE(usage.find("\n" + example + "\n"), std::string::npos) << example;
    const args fallback = args_example();
    args parsed{};
    // The example unchanged, as its width is already "800". The table's fallbacks must therefore
    // convert to the same world as the example's texts.
    const auto values = example_with(width, "800");
    ASSERT_EQ(args_parse(&parsed, 10, values.data()), args_status::ok);
    EXPECT_EQ(args_difference(&fallback, &parsed), "");
}

// The sentence names the first rule broken, in the command line's order, with its range and
// the text as given, or the value when none was given.
TEST(arg_table, a_fault_names_the_argument_its_range_and_the_value) {
    struct test_case {
        position at;
        const char* text;
        std::string fault;
    };
    // Too many workers is reported as a fault of cells, since the rule compares the two: 10 cells
    // against 11 workers. That sentence includes the number of workers; the one for "0" cells does
    // not.
    const test_case cases[] = {
        {width, "800", ""},
        {width, "15px", "width must be at least 16, not 15px"},
        {height, "-9", "height must be at least 9, not -9"},
        {initial_food, "1.5", "initial_food must be from 0 to 1, not 1.5"},
        {prob_change_dir, "abc", "prob_change_dir must be above 0 and at most 1, not abc"},
        {prob_resurrection, "-1", "prob_resurrection must be above 0, not -1"},
        {prob_new_food, "0", "prob_new_food must be above 0 and at most 1, not 0"},
        {freq, "0", "freq must be at least 1, not 0"},
        {workers, "0", "workers must be at least 1, not 0"},
        {workers, "11", "cells must be at least workers, 11, not 10"},
        {cells, "0", "cells must be at least workers, not 0"},
    };
    for (const test_case& c : cases) {
        auto values = example_with(c.at, c.text);
        args a{};
        // The status is ignored because most rows are meant to fail; args_fault needs the
        // converted fields even then.
        args_parse(&a, 10, values.data());
        EXPECT_EQ(args_fault(&a, values.data()), c.fault) << c.text;
    }
    // Both width and height break their rules: width, the first, is named; without the texts,
    // its value.
    auto values = example_with(width, "15.9");
    // The second broken rule, to show that the order decides. Without the texts the message can
    // give just the converted width, 15, where the text was "15.9".
    values[height] = "1";
    args a{};
    args_parse(&a, 10, values.data());
    EXPECT_EQ(args_fault(&a), "width must be at least 16, not 15");
}

TEST(arg_table, names_and_whole_values) {
    // Comparing addresses proves that the entry found is the table's own, at the index position
    // gives it.
    EXPECT_EQ(arg_named("prob_new_food"), &arg_table[prob_new_food]);
    EXPECT_EQ(arg_named("prob-new-food"), &arg_table[prob_new_food]);
    EXPECT_EQ(arg_named("cells"), &arg_table[cells]);
    // A hyphen may replace an underscore, but nothing looser matches: not a prefix, an extra or
    // doubled underscore, another case or an empty name.
    for (const char* unknown : {"prob_new", "prob_new_food_", "Width", "", "prob__new_food"})
        EXPECT_EQ(arg_named(unknown), nullptr) << unknown;
    struct test_case {
        position at;
        const char* text;
        std::string fault;
        double value;  // when the text is read whole
    };
    // Leading blanks pass but trailing ones do not. The seed's range spans both signed and
    // unsigned 32-bit numbers, so "-1" is accepted and stored as 4294967295, while "4294967296" is
    // refused instead of wrapping to 0 as in args_parse.
    const test_case cases[] = {
        {seed, "-1", "", 4294967295.0},
        {seed, "4294967295", "", 4294967295.0},
        {seed, "4294967296", "a whole number from -2147483648 to 4294967295", 0},
        {seed, "-2147483649", "a whole number from -2147483648 to 4294967295", 0},
        {seed, "1e3", "a whole number from -2147483648 to 4294967295", 0},
        {width, "800", "", 800},
        {width, " 800", "", 800},
        {width, "800 ", "a whole number at least 16", 0},
        {width, "0x10", "a whole number at least 16", 0},
        {width, "-2147483649", "a whole number at least 16 and at most 2147483647", 0},
        {prob_resurrection, "1e300", "", 1e300},
        {prob_resurrection, "0.5.", "a number above 0", 0},
        {initial_food, "", "a number from 0 to 1", 0},
    };
    for (const test_case& c : cases) {
        args a{};
        EXPECT_EQ(arg_convert_whole(&arg_table[c.at], &a, c.text), c.fault) << c.text;
        // After a refusal the value column is a mere filler, and nothing is expected of the field.
        if (!c.fault.empty())
            continue;
        const double got[] = {double(a.width), double(a.height),  double(a.seed),
                              a.initial_food,  a.prob_change_dir, a.prob_resurrection,
                              a.prob_new_food, double(a.freq),    double(a.workers),
                              double(a.cells)};
        EXPECT_EQ(got[c.at], c.value) << c.text;
    }
}

// Sweeps of a grid file on this machine (scripts/sweep.sh): one row for every line whatever the
// line holds, an exit status that says whether every line ran, the program found or every line
// failing with a message, and OUT replaced only once the sweep is complete. The sweeps over ssh
// hosts and through Slurm have tests of their own (sweep_ssh_test.sh, sweep_slurm_test.sh).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "headless_run.h"

using namespace blobule::runs;
using namespace std::string_literals;

namespace {

const std::string sweep_header =
    "frames,width,height,seed,initial_food,prob_change_dir,prob_resurrection,prob_new_food,freq,"
    "workers,cells,status,frames_per_s,alive,mass_total,mass_max,food,eaten,resurrected,food_"
    "eaten,food_spawned,message";

void file_write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A sweep of s, with BLOBULE_HEADLESS set to headless unless it is empty (then unset), its
// temporaries in s's folder tmp/ and the launch's other settings.
outcome sweep_run(const scratch& s, const strings& args, std::string headless = BLOBULE_HEADLESS,
                  launch l = {}) {
    mkdir(s.path("tmp").c_str(), 0755);
    l.env.push_back("TMPDIR=" + s.path("tmp"));
    if (!headless.empty())
        l.env.push_back("BLOBULE_HEADLESS=" + headless);
    const std::string script = std::string(BLOBULE_SOURCE_DIR) + "/scripts/sweep.sh";
    return program_run(s, strings{"/usr/bin/env", "bash", script} + args, l);
}

// The fields of a CSV row, quotes undone; fails the test on a row that is not CSV.
strings csv_fields(const std::string& row) {
    strings fields(1);
    bool quoted = false;
    for (size_t k = 0; k < row.size(); k++) {
        const char c = row[k];
        if (quoted && c == '"' && k + 1 < row.size() && row[k + 1] == '"') {
            fields.back() += '"';
            k++;
        } else if (c == '"' && (quoted || fields.back().empty())) {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            EXPECT_TRUE(quoted || (c != '"' && c != '\r' && c != '\n')) << "row [" << row << "]";
            fields.back() += c;
        }
    }
    EXPECT_FALSE(quoted) << "row [" << row << "]";
    return fields;
}

strings csv_rows(const std::string& text) {
    strings rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        rows.push_back(line);
    return rows;
}

strings words(const std::string& text) {
    std::istringstream in(text);
    strings w;
    std::string word;
    while (in >> word)
        w.push_back(word);
    return w;
}

// The eight figures of the last frame of a line run here, as a sweep's row gives them.
strings last_figures(const scratch& s, const std::string& line) {
    const strings w = words(line);
    const std::string path = s.path("direct.csv");
    EXPECT_EQ(
        run(s, strings{"--frames", w[0], "--stats", path} + strings(w.begin() + 1, w.end())).status,
        0)
        << line;
    const strings rows = csv_rows(file_text(path));
    strings figures = csv_fields(rows.back());
    figures.erase(figures.begin());
    return figures;
}

// A row as its 22 fields: the line's 11, then status, rate, 8 figures and the message.
struct row_fields {
    strings line, figures;
    std::string status, rate, message;
};

row_fields row_split(const std::string& row) {
    const strings f = csv_fields(row);
    EXPECT_EQ(f.size(), 22u) << "row [" << row << "]";
    if (f.size() != 22)
        return {};
    return {strings(f.begin(), f.begin() + 11), strings(f.begin() + 13, f.begin() + 21), f[11],
            f[12], f[21]};
}

const strings no_figures(8, "");

// Runs the sweep's processes leave: any whose command line names the scratch folder.
int runs_left(const scratch& s) {
    int n = 0;
    for (const std::string& pid : directory_entries("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = file_text("/proc/" + pid + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        n += cmdline.find(s.dir + "/tmp/") != std::string::npos;
    }
    return n;
}

}  // namespace

// Each grid line gives exactly one row of 22 fields, in order: a run for a frame count and ten
// numbers, whatever its line ending or blanks, and for anything else a bad_line row that says
// what is wrong, its fields quoted as CSV wants and nothing that breaks a row.
TEST(sweep, every_line_gives_one_row_whatever_it_holds) {
    const scratch s;
    struct line_case {
        std::string text, end;  // the line and what ends it
        strings fields;         // the row's first 11 fields
        std::string status, message;
    };
    const strings world = {"160", "90", "2", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"};
    auto with = [&](const std::string& frames, size_t k, const std::string& value) {
        strings f = strings{frames} + world;
        f[k] = value;
        return f;
    };
    const line_case cases[] = {
        // A byte-order mark before the first line, as some editors write.
        {"\xef\xbb\xbf"
         "40 160 90 2 0.3 0.1 0.2 0.9 30 1 25",
         "\r\n", with("40", 0, "40"), "0", ""},
        {"41 160 90 2 0.3 0.1 0.2 0.9 30 1 25", "\r", with("41", 0, "41"), "0", ""},
        {" \t42\t160 90 2 0.3 0.1 0.2 0.9 30 1 25 \t ", "\n", with("42", 0, "42"), "0", ""},
        // Numbers as strtod reads them: 1e1 cells is 1 cell to strtol, and so runs.
        {"43 160 90 2 0.3 0.1 0.2 0.9 30 1 1e1", "\n", with("43", 10, "1e1"), "0", ""},
        {"44 160 90 2 0.3,0.1 0.1 0.2 0.9 30 1 25", "\n", with("44", 4, "0.3,0.1"), "bad_line",
         "not a frame count and ten numbers (initial_food 0.3,0.1)"},
        {"45 \"160\" 90 2 0.3 0.1 0.2 0.9 30 1 25", "\n", with("45", 1, "\"160\""), "bad_line",
         "not a frame count and ten numbers (width \"160\")"},
        {"-5 160 90 2 0.3 0.1 0.2 0.9 30 1 25", "\n", with("-5", 0, "-5"), "bad_line",
         "not a frame count and ten numbers (frames -5)"},
        {"46 abc 90 2 0.3 0.1 0.2 0.9 30 1 25", "\n", with("46", 1, "abc"), "bad_line",
         "not a frame count and ten numbers (width abc)"},
        {"47 160 90 2 0.3 0.1 0.2 0.9 30 1 25 9", "\n", with("47", 0, "47"), "bad_line",
         "not a frame count and ten numbers (12 fields)"},
        {"48 160 90 2 0.3 0.1 0.2 0.9 30 1 2\0"
         "5"s,
         "\n", with("48", 10, "2?5"), "bad_line", "not a frame count and ten numbers (cells 2?5)"},
        {"49 16\x01\x1b 90",
         "\n",
         {"49", "16??", "90", "", "", "", "", "", "", "", ""},
         "bad_line",
         "not a frame count and ten numbers (3 fields)"},
        // The last line, without an end.
        {"50 160 90 2 0.3 0.1 0.2 0.9 30 1 25", "", with("50", 0, "50"), "0", ""},
    };
    std::string grid;
    for (const line_case& c : cases)
        grid += c.text + c.end;
    file_write(s.path("grid"), grid);
    const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "4"});
    EXPECT_EQ(o.status, 1) << o.err;
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), std::size(cases) + 1) << file_text(s.path("out.csv"));
    EXPECT_EQ(rows[0], sweep_header);
    for (size_t k = 0; k < std::size(cases); k++) {
        const line_case& c = cases[k];
        const row_fields r = row_split(rows[k + 1]);
        EXPECT_EQ(r.line, c.fields) << rows[k + 1];
        EXPECT_EQ(r.status, c.status) << rows[k + 1];
        EXPECT_EQ(r.message, c.message) << rows[k + 1];
        if (c.status == "0") {
            EXPECT_TRUE(std::regex_match(r.rate, std::regex("[0-9]+\\.[0-9]{3}"))) << rows[k + 1];
            std::string line;
            for (const std::string& f : c.fields)
                line += f + " ";
            EXPECT_EQ(r.figures, last_figures(s, line)) << rows[k + 1];
        } else {
            EXPECT_EQ(r.rate, "") << rows[k + 1];
            EXPECT_EQ(r.figures, no_figures) << rows[k + 1];
            // Named on stderr once, by its number.
            const std::string named = "sweep.sh: line " + std::to_string(k + 1) + " ";
            EXPECT_NE(o.err.find(named), std::string::npos) << named << "in " << o.err;
            EXPECT_EQ(o.err.find(named, o.err.find(named) + 1), std::string::npos) << o.err;
        }
    }
}

// 0 only when every line ran to the end with status 0; 1 when one did not, the rows written
// all the same.
TEST(sweep, exit_status_says_whether_every_line_ran) {
    const scratch s;
    const std::string good = "20 160 90 2 0.3 0.1 0.2 0.9 30 1 25\n";
    const std::string failing = "20 15 90 2 0.3 0.1 0.2 0.9 30 1 25\n";
    const std::string bad = "20 160 90 2 0.3 0.1 0.2 0.9 30 1\n";
    const struct {
        const char* name;
        std::string grid;
        int status;
        size_t rows_nb;
    } cases[] = {
        {"every line ran", good + good, 0, 2},         {"one failed", good + failing + good, 1, 3},
        {"every one failed", failing + failing, 1, 2}, {"one is no line", good + bad, 1, 2},
        {"only comments", "# nothing\n\n", 0, 0},
    };
    for (const auto& c : cases) {
        file_write(s.path("grid"), c.grid);
        const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "2"});
        EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
        const strings rows = csv_rows(file_text(s.path("out.csv")));
        EXPECT_EQ(rows.size(), c.rows_nb + 1) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(o.err, "") << c.name;
        } else {
            EXPECT_NE(o.err.find("lines did not run to the end with status 0\n"), std::string::npos)
                << c.name << ": " << o.err;
        }
    }
}

// BLOBULE_HEADLESS relative to the sweep's folder or a name on PATH runs the program; one that
// names nothing runnable gives every line a not_found row that says where it looked.
TEST(sweep, the_program_is_found_or_every_line_fails_with_a_message) {
    const scratch s;
    mkdir(s.path("bin").c_str(), 0755);
    file_write(s.path("bin/blobule-headless"), file_text(BLOBULE_HEADLESS), 0755);
    mkdir(s.path("dir").c_str(), 0755);
    // A path that a shell reading it as text would run a command of.
    mkdir(s.path("a;touch PWNED;b").c_str(), 0755);
    file_write(s.path("a;touch PWNED;b/blobule-headless"), file_text(BLOBULE_HEADLESS), 0755);
    const std::string line = "30 160 90 2 0.3 0.1 0.2 0.9 30 1 25";
    file_write(s.path("grid"), line + "\n" + line + "\n");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string path_with_bin = "PATH=" + s.path("bin") + ":" + std::getenv("PATH");
    const struct {
        std::string headless, shell;
        strings env;
        std::string status, message;
    } cases[] = {
        {"bin/blobule-headless", "cd '" + s.dir + "'", {}, "0", ""},
        {"./bin/../bin/blobule-headless", "cd '" + s.dir + "'", {}, "0", ""},
        {"blobule-headless", "", {path_with_bin}, "0", ""},
        {s.path("a;touch PWNED;b/blobule-headless"), "cd '" + s.dir + "'", {}, "0", ""},
        {"missing/blobule-headless",
         "cd '" + s.dir + "'",
         {},
         "not_found",
         "no executable " + s.dir + "/missing/blobule-headless on " + host},
        {s.path("dir"), "", {}, "not_found", "no executable " + s.path("dir") + " on " + host},
        {s.path("grid"), "", {}, "not_found", "no executable " + s.path("grid") + " on " + host},
    };
    for (const auto& c : cases) {
        const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "2"}, c.headless,
                                    {.shell = c.shell, .env = c.env});
        EXPECT_EQ(o.status, c.status == "0" ? 0 : 1) << c.headless << ": " << o.err;
        EXPECT_NE(access(s.path("PWNED").c_str(), F_OK), 0) << c.headless;
        const strings rows = csv_rows(file_text(s.path("out.csv")));
        ASSERT_EQ(rows.size(), 3u) << c.headless;
        for (size_t k : {1, 2}) {
            const row_fields r = row_split(rows[k]);
            EXPECT_EQ(r.status, c.status) << c.headless << ": " << rows[k];
            EXPECT_EQ(r.message, c.message) << c.headless << ": " << rows[k];
            if (c.status != "0") {
                const std::string named = "sweep.sh: line " + std::to_string(k) + " \"" + line +
                                          "\": not_found: " + c.message + "\n";
                EXPECT_NE(o.err.find(named), std::string::npos) << named << "in " << o.err;
            }
        }
    }
    // A bare name that PATH does not hold: nothing to run, before anything is written.
    file_write(s.path("out.csv"), "kept\n");
    const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv")}, "no-such-program-here");
    EXPECT_EQ(o.status, 2);
    expect_one_line(o.err);
    EXPECT_EQ(file_text(s.path("out.csv")), "kept\n");
}

// A run that fails on its own gives its row at once: only a line that never came back is tried
// again, so the program runs once for each line.
TEST(sweep, a_failing_run_is_not_tried_again) {
    const scratch s;
    const std::string program = s.path("failing"), log = s.path("runs.log");
    // Only the runs are counted, not the sweep's question for the figures, which fails too.
    file_write(program,
               "#!/bin/sh\n[ \"$1\" != --frames ] || echo run >>'" + log +
                   "'\necho 'it failed' >&2\nexit 3\n",
               0755);
    const std::string line = "20 160 90 2 0.3 0.1 0.2 0.9 30 1 25\n";
    file_write(s.path("grid"), line + line + line);
    const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "3"}, program);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(file_text(log), "run\nrun\nrun\n");
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), 4u);
    for (size_t k : {1, 2, 3}) {
        const row_fields r = row_split(rows[k]);
        EXPECT_EQ(r.status, "3") << rows[k];
        EXPECT_EQ(r.message, "it failed") << rows[k];
    }
}

// OUT is written to a hidden temporary beside it and renamed into place once every line has
// its row: the file a link names is replaced with its permissions kept, and a sweep that fails
// or is ended by a signal leaves it as it was, with no temporary and no run left behind.
TEST(sweep, out_is_replaced_only_when_complete) {
    const scratch s;
    const std::string line = "20 160 90 2 0.3 0.1 0.2 0.9 30 1 25\n";
    file_write(s.path("grid"), line + line);
    mkdir(s.path("out").c_str(), 0755);
    const std::string out = s.path("out/sweep.csv");
    auto out_dir_holds_only = [&](const strings& names) {
        EXPECT_EQ(directory_entries(s.path("out")), names);
    };

    // Replaced, with its permissions, through a link.
    file_write(out, "the last sweep\n", 0640);
    ASSERT_EQ(symlink(out.c_str(), s.path("link.csv").c_str()), 0);
    outcome o = sweep_run(s, {s.path("grid"), s.path("link.csv"), "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(csv_rows(file_text(out)).size(), 3u);
    struct stat st;
    ASSERT_EQ(lstat(s.path("link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    out_dir_holds_only({"sweep.csv"});

    // A device is written in place.
    o = sweep_run(s, {s.path("grid"), "/dev/stdout", "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(csv_rows(o.out).size(), 3u) << o.out;

    // GNU parallel refusing an option, and SIGTERM while the lines run: OUT as it was.
    file_write(out, "the last sweep\n", 0640);
    o = sweep_run(s, {s.path("grid"), out, "2", "--no-such-option"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("left as it was"), std::string::npos) << o.err;
    EXPECT_EQ(file_text(out), "the last sweep\n");
    out_dir_holds_only({"sweep.csv"});

    const std::string long_line = "1000000 640 360 1 0.05 0.02 0.1 0.5 30 1 200\n";
    file_write(s.path("long"), long_line + long_line + long_line);
    launch l;
    l.signals = {SIGTERM};  // 2 s in, the runs under way
    o = sweep_run(s, {s.path("long"), out, "2"}, BLOBULE_HEADLESS, l);
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    EXPECT_EQ(file_text(out), "the last sweep\n");
    out_dir_holds_only({"sweep.csv"});
    for (int k = 0; k < 100 && runs_left(s) > 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(runs_left(s), 0) << "runs went on after the sweep ended";
    EXPECT_EQ(directory_entries(s.path("tmp")), strings{}) << "the sweep left temporaries";
}

// A seed range A..B runs the line once for each seed, each with its own row, in the grid's
// order and then the seeds'; a replicate that fails is named with its seed, and a range that is
// none is a bad_line that says why.
TEST(sweep, a_seed_range_runs_the_line_once_a_seed) {
    const scratch s;
    // Several workers, with food: a run repeats whatever its threads do.
    const std::string world = " 0.3 0.1 0.2 0.9 30 4 25";
    file_write(s.path("grid"), "20 160 90 1..3" + world + "\n# between\n20 15 90 0..1" + world +
                                   "\n20 160 90 4..4" + world + "\n20 160 90 5..1" + world +
                                   "\n20 160 90 1..1000001" + world +
                                   "\n20 160 90 1..1234567890123456" + world + "\n20 160 90 1...3" +
                                   world + "\n");
    const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "3"});
    EXPECT_EQ(o.status, 1) << o.err;
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), 11u) << file_text(s.path("out.csv"));
    EXPECT_EQ(rows[0], sweep_header);
    const struct {
        std::string seed, status, message;
    } expected[] = {
        {"1", "0", ""},
        {"2", "0", ""},
        {"3", "0", ""},
        {"0", "1", "blobule-headless: width must be at least 16, not 15"},
        {"1", "1", "blobule-headless: width must be at least 16, not 15"},
        {"4", "0", ""},
        {"5..1", "bad_line", "a seed range runs from the smaller to the larger, not 5..1"},
        {"1..1000001", "bad_line", "a seed range holds at most 1000000 values, not 1..1000001"},
        {"1..1234567890123456", "bad_line",
         "the ends of a seed range are whole numbers from 0 to 4294967295, not "
         "1..1234567890123456"},
        {"1...3", "bad_line",
         "the ends of a seed range are whole numbers from 0 to 4294967295, not 1...3"},
    };
    for (size_t k = 0; k < std::size(expected); k++) {
        const row_fields r = row_split(rows[k + 1]);
        ASSERT_EQ(r.line.size(), 11u);
        EXPECT_EQ(r.line[3], expected[k].seed) << rows[k + 1];
        EXPECT_EQ(r.status, expected[k].status) << rows[k + 1];
        EXPECT_EQ(r.message, expected[k].message) << rows[k + 1];
        if (r.status == "0") {
            EXPECT_EQ(r.figures, last_figures(s, "20 " + r.line[1] + " " + r.line[2] + " " +
                                                     r.line[3] + world))
                << rows[k + 1];
        }
    }
    for (const char* said :
         {"sweep.sh: line 3, seed 0 \"20 15 90 0..1", "sweep.sh: line 3, seed 1 \"",
          "sweep.sh: line 5 \"20 160 90 5..1", "sweep.sh: 6 of 10 runs did not"}) {
        EXPECT_NE(o.err.find(said), std::string::npos) << said << " in " << o.err;
    }
}

// --series keeps every frame of every run that ended well: its grid line's number, its seed,
// and the row of --stats, in the grid's order. A failed run and one of no frames add no row,
// and the rows of OUT are those of a sweep without it.
TEST(sweep, the_series_holds_every_frame_of_every_run) {
    const scratch s;
    const std::string world = " 0.3 0.1 0.2 0.9 30 4 25";
    file_write(s.path("grid"), "12 160 90 1..2" + world + "\n\n9 160 90 7" + world + "\n9 15 90 7" +
                                   world + "\n0 160 90 3" + world + "\n");
    const outcome o =
        sweep_run(s, {"--series", s.path("series.csv"), s.path("grid"), s.path("out.csv"), "2"});
    EXPECT_EQ(o.status, 1) << o.err;
    std::string expected =
        "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_"
        "spawned\n";
    for (const auto& [line, frames, seed] :
         {std::tuple{"1", "12", "1"}, std::tuple{"1", "12", "2"}, std::tuple{"3", "9", "7"}}) {
        const std::string path = s.path("direct.csv");
        ASSERT_EQ(run(s, {"--frames", frames, "--stats", path, "160", "90", seed, "0.3", "0.1",
                          "0.2", "0.9", "30", "4", "25"})
                      .status,
                  0);
        const strings stats = csv_rows(file_text(path));
        for (size_t k = 1; k < stats.size(); k++)
            expected += std::string(line) + "," + seed + "," + stats[k] + "\n";
    }
    EXPECT_EQ(file_text(s.path("series.csv")), expected);
    // OUT as without --series, but for the rates.
    const std::string with_series = file_text(s.path("out.csv"));
    ASSERT_EQ(sweep_run(s, {s.path("grid"), s.path("plain.csv"), "2"}).status, 1);
    const strings a = csv_rows(with_series), b = csv_rows(file_text(s.path("plain.csv")));
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); k++) {
        strings fa = csv_fields(a[k]), fb = csv_fields(b[k]);
        ASSERT_EQ(fa.size(), 22u);
        fa[12] = fb[12] = "";
        EXPECT_EQ(fa, fb) << a[k] << "\n" << b[k];
    }
}

// A grid line "FRAMES resume WORLD RESEED" goes on from a saved world with --reseed, a run for
// each value of a range: its row shows the world's ten arguments, the world as the grid names it
// and the reseed value, its figures and series are those of the same branch run here, frames
// numbered on from the saved one. A world that cannot be read and lines of that form that are
// none are bad_line rows, and OUT may not be the world.
TEST(sweep, a_branch_goes_on_from_a_saved_world) {
    const scratch s;
    const strings world = {"160", "90", "2", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"};
    const std::string warm = s.path("warm.world");
    ASSERT_EQ(run(s, strings{"--frames", "30", "--save", warm} + world).status, 0);
    file_write(s.path("grid"),
               "20 resume warm.world 4..5\n"
               "10 160 90 2 0.3 0.1 0.2 0.9 30 1 25\n"
               "15 resume warm.world 9\n"
               "15 resume missing.world 1\n"
               "15 resume warm.world\n"
               "15 resume warm.world -1\n"
               "x resume warm.world 1\n"
               "10 resume sp ace.world 1\n");
    const launch here = {.shell = "cd '" + s.dir + "'"};
    const outcome o =
        sweep_run(s, {"--series", s.path("series.csv"), s.path("grid"), s.path("out.csv"), "2"},
                  BLOBULE_HEADLESS, here);
    EXPECT_EQ(o.status, 1) << o.err;
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), 10u) << file_text(s.path("out.csv"));
    EXPECT_EQ(rows[0], sweep_header + ",resume,reseed");
    // The figures of the same run here, and its rows for the series after line and seed.
    std::string series =
        "line,seed,frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_"
        "spawned\n";
    const auto direct = [&](const std::string& line, const strings& options) {
        const std::string path = s.path("direct.csv");
        EXPECT_EQ(run(s, options + strings{"--stats", path}).status, 0);
        const strings stats = csv_rows(file_text(path));
        EXPECT_FALSE(stats.empty());
        for (size_t k = 1; k < stats.size(); k++)
            series += line + "," + stats[k] + "\n";
        strings figures = csv_fields(stats.back());
        figures.erase(figures.begin());
        return figures;
    };
    const struct {
        strings head;  // frames and the ten arguments
        std::string status, message, resume, reseed;
        strings run;  // the same run here, for a row with status 0
    } expected[] = {
        {strings{"20"} + world,
         "0",
         "",
         "warm.world",
         "4",
         {"--resume", warm, "--frames", "20", "--reseed", "4"}},
        {strings{"20"} + world,
         "0",
         "",
         "warm.world",
         "5",
         {"--resume", warm, "--frames", "20", "--reseed", "5"}},
        {strings{"10"} + world, "0", "", "", "", strings{"--frames", "10"} + world},
        {strings{"15"} + world,
         "0",
         "",
         "warm.world",
         "9",
         {"--resume", warm, "--frames", "15", "--reseed", "9"}},
        {{"15", "", "", "", "", "", "", "", "", "", ""},
         "bad_line",
         "cannot read the saved world missing.world: No such file or directory",
         "missing.world",
         "1",
         {}},
        // Lines of this form that are none keep their words out of the argument columns.
        {{"15", "", "", "", "", "", "", "", "", "", ""},
         "bad_line",
         "not a frame count, resume, a saved world and a reseed value (3 fields)",
         "warm.world",
         "",
         {}},
        {{"15", "", "", "", "", "", "", "", "", "", ""},
         "bad_line",
         "a reseed is a whole number from 0 to 4294967295, or a range A..B of them, not -1",
         "warm.world",
         "-1",
         {}},
        {{"x", "", "", "", "", "", "", "", "", "", ""},
         "bad_line",
         "not a frame count, resume, a saved world and a reseed value (frames x)",
         "warm.world",
         "1",
         {}},
        {{"10", "", "", "", "", "", "", "", "", "", ""},
         "bad_line",
         "not a frame count, resume, a saved world and a reseed value (5 fields)",
         "sp ace.world",
         "1",
         {}},
    };
    const std::string lines[] = {"1,4", "1,5", "2,2", "3,9"};
    for (size_t k = 0; k < std::size(expected); k++) {
        const auto& e = expected[k];
        const strings f = csv_fields(rows[k + 1]);
        ASSERT_EQ(f.size(), 24u) << rows[k + 1];
        EXPECT_EQ(strings(f.begin(), f.begin() + 11), e.head) << rows[k + 1];
        EXPECT_EQ(f[11], e.status) << rows[k + 1];
        EXPECT_EQ(f[21], e.message) << rows[k + 1];
        EXPECT_EQ(f[22], e.resume) << rows[k + 1];
        EXPECT_EQ(f[23], e.reseed) << rows[k + 1];
        if (e.status == "0") {
            EXPECT_EQ(strings(f.begin() + 13, f.begin() + 21), direct(lines[k], e.run))
                << rows[k + 1];
        }
    }
    EXPECT_EQ(file_text(s.path("series.csv")), series);
    EXPECT_NE(o.err.find("sweep.sh: line 4 \"15 resume missing.world 1\": bad_line: cannot read"),
              std::string::npos)
        << o.err;

    // The saved world is an input like the grid, by whatever name OUT or SERIES reaches it.
    const std::string kept = file_text(warm);
    ASSERT_EQ(link(warm.c_str(), s.path("hard.world").c_str()), 0);
    ASSERT_EQ(symlink("warm.world", s.path("soft.world").c_str()), 0);
    const struct {
        strings args;
        std::string said;
    } refusals[] = {
        {{s.path("grid"), "warm.world"}, "warm.world is warm.world itself"},
        {{s.path("grid"), "hard.world"}, "hard.world is warm.world itself"},
        {{"--series", "soft.world", s.path("grid"), "out.csv"}, "soft.world is warm.world itself"},
    };
    for (const auto& r : refusals) {
        const outcome refused = sweep_run(s, r.args, BLOBULE_HEADLESS, here);
        EXPECT_EQ(refused.status, 2) << refused.err;
        EXPECT_EQ(refused.err, "sweep.sh: " + r.said + ", which is read: name another file\n");
        EXPECT_EQ(file_text(warm), kept);
    }
}

// A seed, the ends of a seed range and a reseed value are whole numbers from 0 to 4294967295,
// the seeds the program tells apart: anything else would run another seed than its row shows
// (the program keeps the low 32 bits, and reads 1e3 as 1), so it is a bad_line naming it. A
// row shows the seed as the run read it.
TEST(sweep, seeds_are_the_seeds_the_runs_read) {
    const scratch s;
    const std::string world = " 0.3 0.1 0.2 0.9 30 1 25";
    const std::string warm = s.path("warm.world");
    ASSERT_EQ(run(s, {"--frames", "10", "--save", warm, "160", "90", "2", "0.3", "0.1", "0.2",
                      "0.9", "30", "1", "25"})
                  .status,
              0);
    const struct {
        std::string line;  // the seed field of a line of the world, or a branch line
        std::string seed;  // the row's seed, or for a branch its reseed
        std::string status, message;
    } cases[] = {
        {"4294967295", "4294967295", "0", ""},
        {"007", "7", "0", ""},
        {"4294967296", "4294967296", "bad_line",
         "a seed is a whole number from 0 to 4294967295, or a range A..B of them, not 4294967296"},
        {"1e3", "1e3", "bad_line",
         "a seed is a whole number from 0 to 4294967295, or a range A..B of them, not 1e3"},
        {"-1", "-1", "bad_line",
         "a seed is a whole number from 0 to 4294967295, or a range A..B of them, not -1"},
        {"4294967295..4294967297", "4294967295..4294967297", "bad_line",
         "the ends of a seed range are whole numbers from 0 to 4294967295, not "
         "4294967295..4294967297"},
        {"-1..1", "-1..1", "bad_line",
         "the ends of a seed range are whole numbers from 0 to 4294967295, not -1..1"},
        {"resume 4294967295", "4294967295", "0", ""},
        {"resume 09", "9", "0", ""},
        {"resume 4294967296", "4294967296", "bad_line",
         "a reseed is a whole number from 0 to 4294967295, or a range A..B of them, not "
         "4294967296"},
        {"resume 1e3", "1e3", "bad_line",
         "a reseed is a whole number from 0 to 4294967295, or a range A..B of them, not 1e3"},
        {"resume 4294967290..4294967296", "4294967290..4294967296", "bad_line",
         "the ends of a reseed range are whole numbers from 0 to 4294967295, not "
         "4294967290..4294967296"},
    };
    std::string grid;
    for (const auto& c : cases) {
        if (c.line.rfind("resume ", 0) == 0)
            grid += "10 resume warm.world " + c.line.substr(7) + "\n";
        else
            grid += "10 160 90 " + c.line + world + "\n";
    }
    file_write(s.path("grid"), grid);
    // JOBS with a leading zero is the number it reads as.
    const outcome o = sweep_run(s, {s.path("grid"), s.path("out.csv"), "08"}, BLOBULE_HEADLESS,
                                {.shell = "cd '" + s.dir + "'"});
    EXPECT_EQ(o.status, 1) << o.err;
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), std::size(cases) + 1) << file_text(s.path("out.csv"));
    for (size_t k = 0; k < std::size(cases); k++) {
        const auto& c = cases[k];
        const strings f = csv_fields(rows[k + 1]);
        ASSERT_EQ(f.size(), 24u) << rows[k + 1];
        const bool branch = c.line.rfind("resume ", 0) == 0;
        EXPECT_EQ(branch ? f[23] : f[3], c.seed) << rows[k + 1];
        EXPECT_EQ(f[11], c.status) << rows[k + 1];
        EXPECT_EQ(f[21], c.message) << rows[k + 1];
        if (c.status != "0")
            continue;
        // The figures of the run of that very seed.
        const strings direct =
            branch ? strings{"--resume", warm, "--reseed", c.seed}
                   : strings{"160", "90", c.seed, "0.3", "0.1", "0.2", "0.9", "30", "1", "25"};
        const std::string path = s.path("direct.csv");
        ASSERT_EQ(run(s, strings{"--frames", "10", "--stats", path} + direct).status, 0);
        strings figures = csv_fields(csv_rows(file_text(path)).back());
        figures.erase(figures.begin());
        EXPECT_EQ(strings(f.begin() + 13, f.begin() + 21), figures) << rows[k + 1];
    }
}

// A saved world is read only from a regular file, judged by what is opened, before anything is
// copied: a device, a FIFO or a directory is a bad_line naming it (it would fill the disk, hang
// or fail). A name in UTF-8 is shown as it is, and a field is quoted only when it holds a
// comma, a quote or a blank. A copy the temporary folder cannot take stops the sweep before it
// starts: status 2, one line, nothing left behind.
TEST(sweep, saved_worlds_are_read_only_from_regular_files) {
    const scratch s;
    const strings world = {"160", "90", "2", "0.3", "0.1", "0.2", "0.9", "30", "1", "25"};
    mkdir(s.path("in").c_str(), 0755);
    ASSERT_EQ(
        run(s, strings{"--frames", "10", "--save", s.path("in/w\xc3\xb6rld.world")} + world).status,
        0);
    ASSERT_EQ(link(s.path("in/w\xc3\xb6rld.world").c_str(), s.path("in/a,b.world").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("in/fifo.world").c_str(), 0644), 0);
    mkdir(s.path("in/dir.world").c_str(), 0755);
    const struct {
        std::string world, reseed, shown, status, message;
    } cases[] = {
        {"in/w\xc3\xb6rld.world", "3", "in/w\xc3\xb6rld.world", "0", ""},
        {"in/w\xc3\xb6rld.world", "x", "in/w\xc3\xb6rld.world", "bad_line",
         "\"a reseed is a whole number from 0 to 4294967295, or a range A..B of them, not x\""},
        {"in/a,b.world", "3", "\"in/a,b.world\"", "0", ""},
        {"/dev/zero", "3", "/dev/zero", "bad_line",
         "\"cannot read the saved world /dev/zero: it is a character device\""},
        {"in/fifo.world", "3", "in/fifo.world", "bad_line",
         "\"cannot read the saved world in/fifo.world: it is a FIFO\""},
        {"in/dir.world", "3", "in/dir.world", "bad_line",
         "\"cannot read the saved world in/dir.world: it is a directory\""},
    };
    std::string grid;
    for (const auto& c : cases)
        grid += "5 resume " + c.world + " " + c.reseed + "\n";
    file_write(s.path("grid"), grid);
    const launch here = {.shell = "cd '" + s.dir + "'"};
    const outcome o =
        sweep_run(s, {s.path("grid"), s.path("out.csv"), "2"}, BLOBULE_HEADLESS, here);
    EXPECT_EQ(o.status, 1) << o.err;
    const strings rows = csv_rows(file_text(s.path("out.csv")));
    ASSERT_EQ(rows.size(), std::size(cases) + 1) << file_text(s.path("out.csv"));
    for (size_t k = 0; k < std::size(cases); k++) {
        const auto& c = cases[k];
        // The row as written, to see its quotes.
        const std::string end = "," + c.message + "," + c.shown + "," + c.reseed;
        EXPECT_EQ(rows[k + 1].substr(rows[k + 1].size() - std::min(end.size(), rows[k + 1].size())),
                  end)
            << rows[k + 1];
        EXPECT_EQ(csv_fields(rows[k + 1])[11], c.status) << rows[k + 1];
    }
    EXPECT_NE(o.err.find("line 2 \"5 resume in/w\xc3\xb6rld.world x\": bad_line"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(directory_entries(s.path("tmp")), strings{});

    // A world larger than the temporary folder can take.
    if (!mount_namespace_enter())
        GTEST_SKIP() << "the full temporary folder needs a mount namespace";
    ASSERT_EQ(mount("blobule", s.path("tmp").c_str(), "tmpfs", 0, "size=64k"), 0);
    {
        std::ofstream big(s.path("in/big.world"), std::ios::binary);
        big << file_text(s.path("in/w\xc3\xb6rld.world")) << std::string(1 << 20, 'x');
    }
    file_write(s.path("grid"), "5 resume in/big.world 3\n");
    file_write(s.path("out.csv"), "kept\n");
    const outcome full =
        sweep_run(s, {s.path("grid"), s.path("out.csv"), "2"}, BLOBULE_HEADLESS, here);
    EXPECT_EQ(full.status, 2) << full.err;
    expect_one_line(full.err);
    EXPECT_EQ(full.err.rfind("sweep.sh: cannot copy the saved world in/big.world", 0), 0u)
        << full.err;
    EXPECT_EQ(file_text(s.path("out.csv")), "kept\n");
    EXPECT_EQ(directory_entries(s.path("tmp")), strings{});
    EXPECT_EQ(directory_entries(s.path("in")),
              (strings{"a,b.world", "big.world", "dir.world", "fifo.world", "w\xc3\xb6rld.world"}));
    umount2(s.path("tmp").c_str(), MNT_DETACH);
}

TEST(sweep, refuses_bad_arguments_of_slurm_and_parallel) {
    const scratch s;
    file_write(s.path("grid"), "5 40 30 1 0.1 0.5 0.5 0.5 30 1 6\n");
    file_write(s.path("out.csv"), "kept\n");
    const struct {
        strings args;
        std::string said;
    } cases[] = {
        {{"--slurm", s.path("grid")}, "usage: "},
        {{"--slurm", s.path("missing"), s.path("out.csv")}, "cannot read " + s.path("missing")},
        {{"--slurm", s.path("grid"), "/nonexistent/dir/out.csv"},
         "cannot write /nonexistent/dir/out.csv"},
        {{"--slurm", s.path("grid"), s.path("out.csv"), "0"}, "TASKS is a whole number above 0"},
        {{"--slurm", s.path("grid"), s.path("out.csv"), "two"}, "TASKS is a whole number"},
        {{"--slurm", s.path("grid"), s.path("out.csv"), "2", "--partition=short", "--wait"},
         "--wait: the sweep waits for its jobs itself"},
        {{s.path("grid"), s.path("out.csv"), "1.5"}, "JOBS is a whole number above 0, not 1.5"},
        {{s.path("grid"), s.path("out.csv"), "00"}, "JOBS is a whole number above 0, not 00"},
        {{"/dev/zero", s.path("out.csv")}, "/dev/zero holds more than 67108864 bytes"},
        {{s.path("grid"), s.path("out.csv"), "2", "--sshlogin"}, "--sshlogin needs a value"},
    };
    for (const auto& c : cases) {
        const outcome o = sweep_run(s, c.args);
        EXPECT_EQ(o.status, 2) << c.said;
        expect_one_line(o.err);
        EXPECT_EQ(o.err.rfind("sweep.sh: " + c.said, 0), 0u) << o.err;
        EXPECT_EQ(file_text(s.path("out.csv")), "kept\n") << c.said;
    }
}

// The scripts that write a file (plot.sh, trace_plot.sh, sweep.sh, its series and its summary,
// scaling.sh, memcheck.sh) keep blobule-headless's promise for it (scripts/output.sh). Every case
// runs every script: a device or a pipe is written through and never replaced; a directory, a
// socket and a link that leads nowhere are refused; no output may be an input or another
// output; names reach gnuplot and the shell only as data; only a whole file replaces a target,
// keeping its permissions; a refused run leaves the target as it was. And the scripts as the
// documentation runs them: each with its run bit, and its blobule-headless commands whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "headless_run.h"

using namespace blobule::runs;

namespace {

std::string script(const std::string& name) {
    return std::string(BLOBULE_SOURCE_DIR) + "/scripts/" + name;
}

void file_write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A script and what it reads. Its output is a PNG when begins is empty, else a text that
// begins so.
struct tool {
    const char* name;   // as its messages begin
    const char* input;  // its input, made by inputs_make in the scratch folder
    strings (*args)(const std::string& in, const std::string& out, const std::string& aside);
    const char* begins;
    bool reads_data;  // its input is data, which a pipe may bring (not a program to run)
};

// A case's name in gtest's messages.
void PrintTo(const tool& t, std::ostream* os) {
    *os << t.name;
}

// The grid of the sweeps: one short run.
const char* const grid_line = "5 40 30 1 0.1 0.5 0.5 0.5 30 1 6\n";

// aside: a folder for what the script writes besides the output under test.
const tool tools[] = {
    {"plot.sh", "run.csv",
     [](const std::string& in, const std::string& out, const std::string&) {
         return strings{script("plot.sh"), in, out};
     },
     "", true},
    {"trace_plot.sh", "run.json",
     [](const std::string& in, const std::string& out, const std::string&) {
         return strings{script("trace_plot.sh"), in, out};
     },
     "", true},
    {"sweep.sh", "grid",
     [](const std::string& in, const std::string& out, const std::string&) {
         return strings{script("sweep.sh"), in, out, "1"};
     },
     "frames,width,height,seed,", true},
    {"sweep.sh", "grid",
     [](const std::string& in, const std::string& out, const std::string& aside) {
         return strings{script("sweep.sh"), "--series", out, in, aside + "/sweep.csv", "1"};
     },
     "line,seed,frame,alive,", true},
    {"sweep.sh", "grid",
     [](const std::string& in, const std::string& out, const std::string& aside) {
         return strings{script("sweep.sh"), "--summary", out, in, aside + "/sweep.csv", "1"};
     },
     "point,frames,width,height,", true},
    // A stand-in for blobule-headless that prints its line at once: the real one would take
    // minutes over the script's worlds.
    {"scaling.sh", "fast-headless",
     [](const std::string& in, const std::string& out, const std::string& aside) {
         return strings{script("scaling.sh"), in, out, aside + "/scaling.png", "1"};
     },
     "world,program,workers,", false},
    // Its program is a command, which a bare name finds on PATH: a path, then.
    {"memcheck", "true",
     [](const std::string& in, const std::string& out, const std::string&) {
         return strings{script("memcheck.sh"), out, "0", in.find('/') == in.npos ? "./" + in : in};
     },
     "==", false},
};

bool valgrind_found() {
    return system("command -v valgrind >/dev/null") == 0;
}

// The inputs of every tool, in the folder dir.
void inputs_make(const scratch& s, const std::string& dir) {
    const strings world = {"160", "90", "2", "0.3", "0.1", "0.2", "0.9", "30", "2", "25"};
    ASSERT_EQ(run(s, strings{"--frames", "30", "--stats", dir + "/run.csv"} + world).status, 0);
    ASSERT_EQ(run(s, strings{"--frames", "3", "--trace", dir + "/run.json"} + world).status, 0);
    file_write(dir + "/grid", grid_line);
    file_write(dir + "/fast-headless", "#!/bin/sh\necho \"3 frames in 0.1 s: 30.0 frames/s\"\n",
               0755);
    file_write(dir + "/true", file_text("/bin/true"), 0755);
}

// A folder of the scratch's own for each case, with the inputs beside it in "in/".
struct bench {
    scratch s;
    std::string in = s.path("in"), aside = s.path("aside"), tmp = s.path("tmp");
    bench() {
        for (const std::string& dir : {in, aside, tmp})
            mkdir(dir.c_str(), 0755);
        inputs_make(s, in);
    }
    // A new empty folder for a case.
    std::string folder(const std::string& name) const {
        const std::string dir = s.path(name.c_str());
        tree_remove(dir);
        mkdir(dir.c_str(), 0755);
        return dir;
    }
    // Runs t with its input and output named as given, from the folder cwd.
    outcome tool_run(const tool& t, const std::string& input, const std::string& out,
                     const std::string& cwd, launch l = {}) const {
        l.shell = "cd '" + cwd + "'" + (l.shell.empty() ? "" : " && " + l.shell);
        l.env.push_back("TMPDIR=" + tmp);
        l.env.push_back(std::string("BLOBULE_HEADLESS=") + BLOBULE_HEADLESS);
        return program_run(s, strings{"/bin/bash"} + t.args(input, out, aside), l);
    }
};

// Whether text is a whole output of t: a PNG up to its IEND chunk, or a text that begins as
// it should.
bool output_whole(const tool& t, const std::string& text) {
    if (*t.begins != '\0')
        return text.rfind(t.begins, 0) == 0 && text.back() == '\n';
    const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return text.rfind("\x89PNG\r\n\x1a\n", 0) == 0 && text.size() > 12 &&
           text.compare(text.size() - 12, 12, iend) == 0;
}

mode_t file_type(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

void expect_refused(const tool& t, const outcome& o, const std::string& what) {
    EXPECT_EQ(o.status, 2) << t.name << ", " << what << ": " << o.err;
    expect_one_line(o.err);
    EXPECT_EQ(o.err.rfind(std::string(t.name) + ": ", 0), 0u) << t.name << ", " << what;
}

// A reader of a FIFO, open before the script writes it, whose buffer takes a whole output.
struct fifo_reader {
    int fd = -1;
    explicit fifo_reader(const std::string& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
    ~fifo_reader() { close(fd); }
    std::string drained() const {
        std::string text;
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }
};

// Each case below runs once for every script, as a test of its own.
class each_script : public testing::TestWithParam<tool> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "memcheck" && !valgrind_found())
            GTEST_SKIP() << "memcheck.sh's cases need valgrind";
    }
};

std::string script_case_name(const testing::TestParamInfo<tool>& info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(scripts, each_script, testing::ValuesIn(tools), script_case_name);

}  // namespace

// A device node is written through and stays what it is.
TEST_P(each_script, writes_through_a_device_node) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a device node needs root, for mknod";
    const tool& t = GetParam();
    const bench b;
    const std::string in = b.in + "/" + t.input;
    const std::string dir = b.folder("case");
    const std::string out = dir + "/out";
    ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const outcome o = b.tool_run(t, in, out, dir);
    EXPECT_EQ(o.status, 0) << t.name << ", a device node: " << o.err;
    EXPECT_EQ(file_type(out), static_cast<mode_t>(S_IFCHR)) << t.name;
    EXPECT_EQ(directory_entries(dir), strings{"out"}) << t.name;
}

// A FIFO is written through and stays what it is; a directory, a socket and a loop of links
// are refused, each with one line, and left as they were.
TEST_P(each_script, never_replace_what_is_no_regular_file) {
    const tool& t = GetParam();
    const bench b;
    const std::string in = b.in + "/" + t.input;
    const std::string dir = b.folder("case");
    const std::string out = dir + "/out";
    {
        const fifo_reader reader(out);
        const outcome o = b.tool_run(t, in, out, dir);
        EXPECT_EQ(o.status, 0) << t.name << ", a FIFO: " << o.err;
        EXPECT_EQ(file_type(out), static_cast<mode_t>(S_IFIFO)) << t.name;
        EXPECT_TRUE(output_whole(t, reader.drained())) << t.name << ", a FIFO";
        unlink(out.c_str());
    }
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(out.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, out.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        expect_refused(t, b.tool_run(t, in, out, dir), "a socket");
        EXPECT_EQ(file_type(out), static_cast<mode_t>(S_IFSOCK)) << t.name;
        close(fd);
        unlink(out.c_str());
    }
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    expect_refused(t, b.tool_run(t, in, out, dir), "a directory");
    EXPECT_EQ(directory_entries(out), strings{}) << t.name;
    rmdir(out.c_str());
    ASSERT_EQ(symlink("loop", out.c_str()), 0);
    ASSERT_EQ(symlink("out", (dir + "/loop").c_str()), 0);
    const outcome o = b.tool_run(t, in, out, dir);
    expect_refused(t, o, "a loop of links");
    EXPECT_NE(o.err.find("Too many levels of symbolic links"), std::string::npos) << o.err;
    EXPECT_EQ(file_type(out), static_cast<mode_t>(S_IFLNK)) << t.name;
    EXPECT_EQ(directory_entries(dir), (strings{"loop", "out"})) << t.name;
}

// An output that is one of the script's inputs, by whatever name, is refused before anything
// is written: the input stays as it was.
TEST_P(each_script, refuse_an_output_that_is_an_input) {
    const tool& t = GetParam();
    const bench b;
    const struct {
        const char* what;
        std::string (*name)(const std::string& dir, const std::string& input);
    } cases[] = {
        {"the input itself", [](const std::string&, const std::string& input) { return input; }},
        {"a link to it",
         [](const std::string& dir, const std::string& input) {
             EXPECT_EQ(symlink(input.c_str(), (dir + "/link").c_str()), 0);
             return dir + "/link";
         }},
        {"a hard link to it",
         [](const std::string& dir, const std::string& input) {
             EXPECT_EQ(link(input.c_str(), (dir + "/hard").c_str()), 0);
             return dir + "/hard";
         }},
    };
    const std::string in = b.in + "/" + t.input, before = file_text(in);
    for (const auto& c : cases) {
        const std::string dir = b.folder("case");
        const outcome o = b.tool_run(t, in, c.name(dir, in), dir);
        expect_refused(t, o, c.what);
        EXPECT_EQ(file_text(in), before) << t.name << ", " << c.what;
        EXPECT_EQ(file_type(in), static_cast<mode_t>(S_IFREG)) << t.name << ", " << c.what;
    }
}

// The scripts that write two files refuse two outputs that are one file.
TEST(scripts, refuse_two_outputs_that_are_one_file) {
    const bench b;
    const std::string grid = b.in + "/grid", out = b.s.path("two.csv");
    const strings twice[] = {
        {script("sweep.sh"), "--series", out, grid, out, "1"},
        {script("sweep.sh"), "--summary", out, grid, out, "1"},
        {script("scaling.sh"), b.in + "/fast-headless", out, out, "1"},
    };
    for (const strings& args : twice) {
        file_write(out, "kept\n");
        const outcome o = program_run(b.s, strings{"/bin/bash"} + args,
                                      {.env = {"BLOBULE_HEADLESS=" BLOBULE_HEADLESS}});
        EXPECT_EQ(o.status, 2) << args[0] << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find("are one file"), std::string::npos) << o.err;
        EXPECT_EQ(file_text(out), "kept\n") << args[0];
    }
}

// A name is data to gnuplot and the shell, whatever it holds: one that gnuplot would read as
// a command to run ("<...", "|...") or that would end a string of its script runs nothing. An
// input that comes through a pipe is read once, as a file is; the longest names the folder
// takes are written.
TEST_P(each_script, hand_names_to_tools_as_data) {
    const tool& t = GetParam();
    const bench b;
    const std::string long_name = std::string(250, 'n') + ".out";
    const std::string in = b.in + "/" + t.input;
    const struct {
        std::string input, out;
    } names[] = {
        {"<touch PWNED; cat " + std::string(t.input), "|touch PWNED"},
        {t.input, "o\"; system(\"touch PWNED\"); \"o"},
        {t.input, "o'; system('touch PWNED'); 'o"},
        {t.input, long_name},
    };
    for (const auto& n : names) {
        const std::string dir = b.folder("case");
        file_write(dir + "/" + n.input, file_text(in), 0755);
        const outcome o = b.tool_run(t, n.input, n.out, dir);
        EXPECT_EQ(o.status, 0) << t.name << " [" << n.input << "] [" << n.out << "]: " << o.err;
        strings entries = {n.input, n.out};
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(directory_entries(dir), entries)
            << t.name << " [" << n.input << "] [" << n.out << "]";
        EXPECT_TRUE(output_whole(t, file_text(dir + "/" + n.out))) << t.name << " " << n.out;
    }
    if (!t.reads_data)
        return;
    // The input through a pipe, as bash's <(...) gives it.
    const std::string dir = b.folder("case");
    const outcome o =
        program_run(b.s,
                    strings{"/bin/bash", "-c", "exec 3< <(cat \"$0\") && exec bash \"$@\"", in} +
                        t.args("/dev/fd/3", dir + "/out", b.aside),
                    {.env = {"TMPDIR=" + b.tmp, "BLOBULE_HEADLESS=" BLOBULE_HEADLESS}});
    EXPECT_EQ(o.status, 0) << t.name << ", a pipe: " << o.err;
    EXPECT_TRUE(output_whole(t, file_text(dir + "/out"))) << t.name << ", a pipe";
}

// A run that a script refuses leaves the earlier file.
TEST(scripts, leave_the_earlier_file_on_a_refused_run) {
    const bench b;
    const std::string earlier = "an earlier output\n";
    // plot.sh and trace_plot.sh refuse what their inputs hold only once they have read them.
    file_write(b.in + "/empty.csv",
               "frame,alive,mass_total,mass_max,food,eaten,resurrected,food_eaten,food_spawned\n");
    const struct {
        const tool& t;
        strings args;
    } refused[] = {
        {tools[0], {script("plot.sh"), b.in + "/empty.csv", b.s.path("kept")}},
        {tools[1], {script("trace_plot.sh"), b.in + "/run.json", b.s.path("kept"), "100000"}},
    };
    for (const auto& r : refused) {
        file_write(b.s.path("kept"), earlier);
        expect_refused(r.t, program_run(b.s, strings{"/bin/bash"} + r.args), "a refused run");
        EXPECT_EQ(file_text(b.s.path("kept")), earlier) << r.t.name;
    }
}

// A full disk: the short write is seen, gnuplot's status 0 notwithstanding, and the earlier
// file stays.
TEST_P(each_script, replace_only_with_a_whole_file) {
    const tool& t = GetParam();
    const bench b;
    const std::string earlier = "an earlier output\n";
    if (!mount_namespace_enter())
        GTEST_SKIP() << "the full disk needs a mount namespace";
    const std::string dir = b.folder("case");
    ASSERT_EQ(mount("blobule", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    file_write(dir + "/out", earlier);
    // Every block taken.
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
    filler.close();
    const outcome o = b.tool_run(t, b.in + "/" + t.input, dir + "/out", dir);
    expect_refused(t, o, "a full disk");
    EXPECT_EQ(file_text(dir + "/out"), earlier) << t.name;
    EXPECT_EQ(directory_entries(dir), (strings{"filler", "out"})) << t.name;
    umount2(dir.c_str(), MNT_DETACH);
}

// A replaced file keeps its mode, its ACL and its extended attributes; a new one gets what a
// shell's redirect would give it in that folder: its default ACL.
TEST_P(each_script, keep_the_permissions_a_file_had) {
    const tool& t = GetParam();
    const bench b;
    if (system("command -v setfacl >/dev/null && command -v getfattr >/dev/null") != 0)
        GTEST_SKIP() << "needs setfacl and getfattr (Debian's acl and attr)";
    const auto said = [&](const std::string& command) {
        const outcome o = program_run(b.s, {"/bin/sh", "-c", command});
        EXPECT_EQ(o.status, 0) << command << ": " << o.err;
        return o.out;
    };
    const std::string dir = b.folder("case"), out = dir + "/out";
    file_write(out, "an earlier output\n", 0640);
    said("setfacl -m u:1234:rw '" + out + "' && setfattr -n user.note -v kept '" + out + "'");
    const std::string acl = said("getfacl -c '" + out + "'");
    EXPECT_EQ(b.tool_run(t, b.in + "/" + t.input, out, dir).status, 0) << t.name;
    EXPECT_TRUE(output_whole(t, file_text(out))) << t.name;
    EXPECT_EQ(said("getfacl -c '" + out + "'"), acl) << t.name;
    EXPECT_EQ(said("getfattr --only-values -n user.note '" + out + "'"), "kept") << t.name;

    said("setfacl -d -m u:1234:rw,g::r,o::- '" + dir + "' && : >'" + dir + "/redirected'");
    EXPECT_EQ(b.tool_run(t, b.in + "/" + t.input, dir + "/new", dir).status, 0) << t.name;
    EXPECT_EQ(said("getfacl -c '" + dir + "/new'"), said("getfacl -c '" + dir + "/redirected'"))
        << t.name;
}

namespace {

// The README and the pages of docs/, by path from the source folder.
strings documentation_pages() {
    strings pages = {"README.md"};
    for (const std::string& name : directory_entries(std::string(BLOBULE_SOURCE_DIR) + "/docs"))
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
            pages.push_back("docs/" + name);
    return pages;
}

}  // namespace

// The documentation runs its scripts as ./scripts/NAME: each is tracked with its run bit, or a
// reader's copy of the command fails with "Permission denied".
TEST(documentation, every_script_it_runs_is_executable_in_git) {
    const std::regex named(R"(\./scripts/([A-Za-z0-9_.-]+))");
    strings scripts;
    for (const std::string& page : documentation_pages()) {
        const std::string text = file_text(std::string(BLOBULE_SOURCE_DIR) + "/" + page);
        for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m)
            scripts.push_back((*m)[1]);
    }
    std::sort(scripts.begin(), scripts.end());
    scripts.erase(std::unique(scripts.begin(), scripts.end()), scripts.end());
    ASSERT_FALSE(scripts.empty());
    const scratch s;
    const outcome listed = program_run(
        s, {"/bin/sh", "-c", "cd \"$0\" && git ls-files -s -- scripts", BLOBULE_SOURCE_DIR});
    if (listed.status != 0)
        GTEST_SKIP() << "the sources are no git checkout here: " << listed.err;
    for (const std::string& name : scripts) {
        const std::regex entry("(^|\n)([0-7]{6}) [0-9a-f]+ 0\tscripts/" + name + "\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(listed.out, m, entry)) << name << " is not tracked";
        EXPECT_EQ(m[2], "100755") << "./scripts/" << name << " is tracked without its run bit";
    }
}

// Every ./scripts/headless.sh command of the documentation is a run that works: its options and
// the ten arguments, run by this build's program, at frame 0 to be quick, where the reader would
// run it.
TEST(documentation, every_headless_command_it_gives_runs) {
    int commands = 0;
    for (const std::string& page : documentation_pages()) {
        std::istringstream lines(file_text(std::string(BLOBULE_SOURCE_DIR) + "/" + page));
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            number++;
            if (line.rfind("./scripts/headless.sh ", 0) != 0)
                continue;
            const int first = number;
            while (!line.empty() && line.back() == '\\' && lines) {
                std::string next;
                std::getline(lines, next);
                number++;
                line.pop_back();
                line += next;
            }
            // What the shell does beyond the run: a redirect, a comment, a pipe.
            std::istringstream words(line.substr(0, line.find_first_of(">#|&")));
            std::string word;
            words >> word;  // the script
            strings args;
            bool frames_next = false, variable = false;
            while (words >> word) {
                variable = variable || word.find('$') != word.npos;
                args.push_back(frames_next ? std::string("0") : word);
                frames_next = word == "--frames";
            }
            if (variable)
                continue;
            const scratch s;
            const outcome o = run(s, args, {.shell = "cd '" + s.dir + "' && mkdir -p out"});
            EXPECT_EQ(o.status, 0) << page << ":" << first << ": " << o.err;
            commands++;
        }
    }
    EXPECT_GT(commands, 0);
}

// Every script a user runs (those with a #! line; the others are sourced) answers --help and -h
// on stdout with status 0: its usage line, and an example. They run from a copy of scripts/
// alone, where building anything or reaching for a preset fails, so the help can do neither.
TEST(scripts, every_script_answers_help) {
    const scratch s;
    const std::string root = s.path("root"), copy = root + "/scripts";
    mkdir(root.c_str(), 0755);
    ASSERT_EQ(program_run(s, {"/bin/cp", "-R", std::string(BLOBULE_SOURCE_DIR) + "/scripts", copy})
                  .status,
              0);
    strings runnable;
    for (const std::string& name : directory_entries(copy))
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".sh") == 0 &&
            file_text(copy + "/" + name).rfind("#!", 0) == 0)
            runnable.push_back(name);
    ASSERT_FALSE(runnable.empty());
    for (const std::string& name : runnable)
        for (const char* option : {"--help", "-h"}) {
            const outcome o = program_run(s, {"/bin/bash", copy + "/" + name, option});
            EXPECT_EQ(o.status, 0) << name << " " << option << ": " << o.err;
            const std::string usage = "usage: scripts/" + name;
            EXPECT_TRUE(o.out.rfind(usage, 0) == 0 && o.out.size() > usage.size() &&
                        (o.out[usage.size()] == ' ' || o.out[usage.size()] == '\n'))
                << name << " " << option << " begins: " << o.out.substr(0, 80);
            EXPECT_NE(o.out.find("\nExample:\n  "), std::string::npos) << name << " " << option;
            EXPECT_EQ(o.err, "") << name << " " << option;
        }
    EXPECT_EQ(directory_entries(root), strings{"scripts"}) << "a script's help made a file";
}

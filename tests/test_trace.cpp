// The trace of a run: read back as JSON, every step and wait that the threads' clocks counted
// must be in it, on the thread's own track, in time order, with its frame; and --trace is an
// output of blobule-headless like the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "barrier.h"
#include "cores.h"
#include "display.h"
#include "fixtures.h"
#include "frame.h"
#include "headless_run.h"
#include "plans_given.h"
#include "run.h"
#include "simulation.h"
#include "thread_plan.h"
#include "trace.h"

using namespace blobule;
using namespace blobule::fixtures;
using namespace blobule::runs;

namespace {

// A JSON value, read strictly: a file a viewer would refuse is refused here too.
struct json {
    // The literal null needs no assignment in the reader, and a value that was not found reads the
    // same as a null one, because the kind starts as null.
    enum { null, boolean, number, string, array, object } kind = null;
    // Numbers stay as written because a double would drop trailing zeros: ns_of must still see the
    // three decimals of 1.500.
    std::string text;  // a string's characters, a number's digits as written
    std::vector<json> items;
    std::vector<std::pair<std::string, json>> members;

    // A key that is absent gives one shared null value with empty text, so a chain such as
    // e["args"]["name"] can go through a missing object. Converting that empty text with
    // std::stoll throws, which fails the test. If a key is written twice, the first one is found.
    const json& operator[](const std::string& key) const {
        static const json missing;
        for (const auto& [k, v] : members)
            if (k == key)
                return v;
        return missing;
    }
};

// A recursive reader with one cursor: the methods read from at and move it past what they took. It
// holds a reference to the text, so the text must outlive the reader.
struct json_reader {
    const std::string& s;
    size_t at = 0;

    void space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r'))
            at++;
    }
    // The cursor moves on a match alone, so value can try one word after another from the same
    // place. The caller must have checked that at is not past the end, since compare throws beyond
    // it.
    bool literal(const char* word) {
        const std::string w = word;
        if (s.compare(at, w.size(), w) != 0)
            return false;
        at += w.size();
        return true;
    }
    // Expects the cursor on the opening quote and appends the decoded characters to out, which the
    // callers pass in empty.
    bool string_read(std::string* out) {
        if (at >= s.size() || s[at] != '"')
            return false;
        for (at++; at < s.size() && s[at] != '"'; at++) {
            const auto c = static_cast<unsigned char>(s[at]);
            // JSON wants control characters escaped, so a newline written raw into a name is
            // refused here. Bytes from 0x80 up pass unchanged, and UTF-8 is not checked.
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (++at >= s.size())
                return false;
            const char e = s[at];
            // The two strings run in parallel: the place of the escape's letter in the first is
            // the place of its character in the second. For \n, the letter n is at 5 in plain, and
            // meant[5] is the newline.
            const std::string plain = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (plain.find(e) != std::string::npos) {
                out->push_back(meant[plain.find(e)]);
            } else if (e == 'u' && at + 4 < s.size() &&
                       s.substr(at + 1, 4).find_first_not_of("0123456789abcdefABCDEF") ==
                           std::string::npos) {
                const long code = std::strtol(s.substr(at + 1, 4).c_str(), nullptr, 16);
                if (code > 0xff)
                    return false;  // never written
                // The code becomes a single byte, not its UTF-8 form, so names can be compared
                // byte for byte with what was given. The cursor then stops on the last digit, and
                // the loop's own step moves past it.
                out->push_back(static_cast<char>(code));
                at += 4;
            } else {
                return false;
            }
        }
        // The loop ends either on the closing quote or at the end of the text; the comparison
        // accepts the quote alone, and the increment steps past it.
        return at++ < s.size();
    }
    // The first character decides what is read, and objects and arrays call back here for what
    // they hold. It appends to v, which must therefore be fresh. Space before the value is
    // skipped, space after it is left to the caller.
    bool value(json* v) {
        space();
        if (at >= s.size())
            return false;
        const char c = s[at];
        if (c == '{') {
            v->kind = json::object;
            at++;
            space();
            // The empty object is taken apart from the loop, which demands a key at each turn.
            // That is also what refuses a trailing comma: in {"a":1,} the reader looks for a quote
            // and meets the brace.
            if (at < s.size() && s[at] == '}')
                return ++at, true;
            for (;;) {
                std::string key;
                json member;
                space();
                if (!string_read(&key))
                    return false;
                space();
                // The order matters: the colon is consumed in the second test, so value starts on
                // the character after it.
                if (at >= s.size() || s[at++] != ':' || !value(&member))
                    return false;
                v->members.emplace_back(key, member);
                space();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                return at < s.size() && s[at++] == '}';
            }
        }
        if (c == '[') {
            v->kind = json::array;
            at++;
            space();
            if (at < s.size() && s[at] == ']')
                return ++at, true;
            for (;;) {
                json item;
                // A trailing comma is refused here: for [1,] value meets the bracket, falls
                // through to the number branch and finds no digits.
                if (!value(&item))
                    return false;
                v->items.push_back(item);
                space();
                if (at < s.size() && s[at] == ',') {
                    at++;
                    continue;
                }
                return at < s.size() && s[at++] == ']';
            }
        }
        if (c == '"') {
            v->kind = json::string;
            return string_read(&v->text);
        }
        // Which of the two words was read is not kept; the kind alone is set.
        if (literal("true") || literal("false")) {
            v->kind = json::boolean;
            return true;
        }
        if (literal("null"))
            return true;
        // What is left can only be a number: an optional minus, the whole part, then an optional
        // fraction and exponent.
        const size_t start = at;
        at += s[at] == '-';
        // A leading zero stands alone, as JSON demands: of 012 the 0 is taken, and the 12 left
        // over makes the caller fail, as it expects a comma, a closing bracket or the end.
        if (at < s.size() && s[at] == '0')
            at++;
        else if (digits() == 0)
            return false;
        // The comma operator steps past the point first, then asks for at least one digit, so 1.
        // is refused.
        if (at < s.size() && s[at] == '.' && (++at, digits() == 0))
            return false;
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            at++;
            at += at < s.size() && (s[at] == '+' || s[at] == '-');
            if (digits() == 0)
                return false;
        }
        v->kind = json::number;
        v->text = s.substr(start, at - start);
        return true;
    }
    // Moves past a run of digits and returns its length; zero tells the caller that a required
    // digit is missing.
    size_t digits() {
        const size_t begin = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            at++;
        return at - begin;
    }
};

// The whole text as one value, or a failure of the test.
json json_parse(const std::string& text) {
    json_reader r{text};
    json v;
    const bool ok = r.value(&v);
    // Space after the value is allowed, but anything else there leaves the cursor short of the end
    // and fails the check, such as a second value or an event written after the closing brace.
    r.space();
    EXPECT_TRUE(ok && r.at == text.size()) << "not JSON, at byte " << r.at << " of " << text.size()
                                           << ": [" << text.substr(r.at, 80) << "]";
    // A failed check does not stop the test, so the callers go on with whatever was read before
    // the error.
    return v;
}

// Microseconds as the trace writes them, to the nanosecond, back in nanoseconds.
int64_t ns_of(const json& v) {
    // The text must have exactly three digits after the point and neither sign nor exponent. For
    // 12.345 the point is at 2 and the length is 6, which gives 12 * 1000 + 345 = 12345 ns. Whole
    // numbers avoid rounding, so the timelines can be compared for equality. Anything else fails
    // the test and gives -1.
    const size_t point = v.text.find('.');
    const bool ok = v.kind == json::number && point != std::string::npos && point > 0 &&
                    v.text.size() == point + 4 && v.text[0] != '-' &&
                    v.text.find_first_not_of("0123456789.") == std::string::npos;
    EXPECT_TRUE(ok) << "not microseconds to the nanosecond: " << v.text;
    return ok ? std::stoll(v.text.substr(0, point)) * 1000 + std::stoll(v.text.substr(point + 1))
              : -1;
}

// One complete event, its start counted in nanoseconds from the trace's origin. Frames count from
// 1.
struct slice {
    std::string name, category;
    int64_t ts_ns, dur_ns, frame;
};

// A worker's share run within a thread's phase 1.
struct share_slice {
    std::string name;
    int64_t ts_ns, dur_ns, frame, worker;
};

// What a trace holds: its process name, each thread id's name, each thread's slices in the
// order written, and the threads of each frame's plan, frame after frame.
struct trace_read {
    std::string process;
    std::map<int64_t, std::string> names;
    std::map<int64_t, std::vector<slice>> slices;
    std::map<int64_t, std::vector<share_slice>> shares;
    std::map<int64_t, int64_t> lost;
    std::vector<int64_t> threads;
    std::vector<double> lacking;  // the cores the team lacked, window after window
    std::vector<int64_t> cores;   // the cores the run may use, each time they changed
};

trace_read trace_parse(const std::string& text) {
    const json root = json_parse(text);
    trace_read t;
    const json& events = root["traceEvents"];
    EXPECT_EQ(events.kind, json::array);
    for (const json& e : events.items) {
        const std::string ph = e["ph"].text;
        EXPECT_EQ(e["pid"].text, "1");
        const int64_t tid = std::stoll(e["tid"].text);
        if (ph == "M" && e["name"].text == "process_name")
            t.process = e["args"]["name"].text;
        else if (ph == "M" && e["name"].text == "thread_name")
            t.names[tid] = e["args"]["name"].text;
        else if (ph == "X" && e["cat"].text == "share")
            t.shares[tid].push_back({e["name"].text, ns_of(e["ts"]), ns_of(e["dur"]),
                                     std::stoll(e["args"]["frame"].text),
                                     std::stoll(e["args"]["worker"].text)});
        else if (ph == "X")
            t.slices[tid].push_back({e["name"].text, e["cat"].text, ns_of(e["ts"]), ns_of(e["dur"]),
                                     std::stoll(e["args"]["frame"].text)});
        else if (ph == "i" && e["name"].text == "events lost")
            t.lost[tid] = std::stoll(e["args"]["events"].text);
        else if (ph == "C" && e["name"].text == "threads")
            t.threads.push_back(std::stoll(e["args"]["threads"].text));
        else if (ph == "C" && e["name"].text == "cores lacking")
            t.lacking.push_back(std::stod(e["args"]["cores lacking"].text));
        else if (ph == "C" && e["name"].text == "cores")
            t.cores.push_back(std::stoll(e["args"]["cores"].text));
        else
            EXPECT_EQ(ph, "M") << "an event of an unknown kind: " << e["name"].text;
    }
    return t;
}

// Takes over the buffer of open_memstream and frees it. Call it after fclose, which is what
// settles the buffer's address and size.
std::string stream_text(char* buffer, size_t size) {
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The slices of one track, as the frame loop chains them: in time order, each step beginning
// where the thread's previous one ended within a frame, each frame's slices together, and the
// frames those given.
void expect_one_timeline(const std::vector<slice>& slices, const std::vector<int64_t>& frames,
                         const std::string& what) {
    // A frame is noted whenever it differs from the one before, so slices of frame 1 that came
    // back after frame 2 would give 1, 2, 1 and not match the frames expected.
    std::vector<int64_t> seen;
    for (size_t i = 0; i < slices.size(); i++) {
        if (i == 0 || slices[i].frame != slices[i - 1].frame)
            seen.push_back(slices[i].frame);
        if (i == 0)
            continue;
        const slice &a = slices[i - 1], &b = slices[i];
        if (b.frame == a.frame)
            EXPECT_EQ(b.ts_ns, a.ts_ns + a.dur_ns)
                << what << ", frame " << a.frame << ": " << a.name << " then " << b.name;
        else
            EXPECT_GE(b.ts_ns, a.ts_ns + a.dur_ns) << what << ": frames overlap";
    }
    // One comparison finds missing, extra and misplaced frames, and a thread with no slices passes
    // only if no frame was expected of it.
    EXPECT_EQ(seen, frames) << what;
}

}  // namespace

// Whole runs on threads, the trace written once a frame as blobule-headless does: a track for
// every thread the world keeps for its frames, and the threads of each frame's plan as a counter;
// each thread has the slices of exactly the frames whose plan had it, and every step and wait of
// a thread is a slice whose durations add up, step by step, to exactly what its clock counted.
// Some runs follow the plans the test gives, which change from frame to frame.
TEST(trace, a_threaded_run_holds_every_step_the_clocks_counted) {
    struct run_case {
        int32_t width, height, workers_nb, cells_nb;
        int64_t frames_nb;
        std::vector<int32_t> forced;  // the plans' threads, frame after frame; none: as measured
    };
    // The last has more workers than the machine has cores: fewer threads run their shares.
    const run_case runs[] = {{64, 36, 1, 10, 4, {}},
                             {600, 400, 3, 300, 7, {}},
                             {600, 400, 3, 300, 9, {4, 1, 2, 4, 3}},
                             {900, 600, 8, 800, 5, {}},
                             {900, 600, 8, 800, 12, {2, 9, 1, 5, 9, 9, 3}},
                             {900, 600, cores_available() + 6, 800, 5, {}}};
    for (const run_case& rc : runs) {
        const std::string what =
            std::to_string(rc.workers_nb) + " workers" + (rc.forced.empty() ? "" : ", plans given");
        uint32_t seed = 3;
        const world_ptr w(world_init(rc.workers_nb, rc.width, rc.height, seed, 30, rc.cells_nb, 0.1,
                                     0.1, 0.5, 0.5));
        world* x = w.get();
        const int32_t threads_nb = x->threads_nb;
        const picture g(graphics_offscreen_init(rc.width, rc.height));
        trace* t = trace_alloc(threads_nb);
        ASSERT_NE(t, nullptr);
        trace_tracks_attach(t, x);
        char* buffer = nullptr;
        size_t size = 0;
        FILE* file = open_memstream(&buffer, &size);
        ASSERT_NE(file, nullptr);
        trace_start(t, file, "a test");
        const frame_hooks written{t, nullptr, nullptr, [](void* context, display_side*, int64_t) {
                                      trace_write_pending(static_cast<trace*>(context));
                                  }};
        plans_given given{rc.forced, &written};
        plans_given_start(&given, x);
        const frame_hooks hooks = plans_given_hooks(&given);
        blobule::run r;
        run_start(&r, x, g.get(), rc.frames_nb);
        run_frames(&r, &hooks);
        run_join(&r);
        trace_finish(t);
        trace_free(t);
        ASSERT_EQ(std::fclose(file), 0);
        const trace_read read = trace_parse(stream_text(buffer, size));

        EXPECT_EQ(read.process, "a test");
        EXPECT_TRUE(read.lost.empty()) << what;
        ASSERT_EQ(read.names.size(), static_cast<size_t>(threads_nb)) << what;
        ASSERT_EQ(read.threads.size(), static_cast<size_t>(rc.frames_nb)) << what;
        // Plans given are not measured; a window lasts a few frames.
        EXPECT_LE(read.lacking.size(), rc.forced.empty() ? read.threads.size() / 3 : 0) << what;
        for (double lacking : read.lacking)
            EXPECT_GE(lacking, 0) << what;
        for (int64_t k = 0; k < rc.frames_nb && !rc.forced.empty(); k++) {
            const int64_t given = rc.forced[k % rc.forced.size()];
            EXPECT_EQ(read.threads[k], std::min<int64_t>(given, threads_nb))
                << what << ", frame " << k + 1;
        }
        for (int32_t f = 0; f < threads_nb; f++) {
            const frame_clock* clock = &x->threads[f].clock;
            const std::string thread = what + ", " + read.names.at(f + 1);
            std::string name = f == 0 ? "display" : "worker " + std::to_string(f - 1);
            if (f < x->crew->members_max)
                name += " (crew member " + std::to_string(f) + ")";
            EXPECT_EQ(read.names.at(f + 1), name) << what;
            std::vector<int64_t> frames;
            for (int64_t k = 0; k < rc.frames_nb; k++)
                if (read.threads[k] > f)
                    frames.push_back(k + 1);
            const std::vector<slice> slices =
                read.slices.count(f + 1) != 0 ? read.slices.at(f + 1) : std::vector<slice>{};
            expect_one_timeline(slices, frames, thread);
            // Every thread that runs waits for the frame's end.
            if (!slices.empty()) {
                EXPECT_EQ(slices.back().name, "wait D5") << thread;
            }
            for (int32_t s = 0; s < frame_steps_nb; s++) {
                const auto step = static_cast<frame_step>(s);
                int64_t spent = 0;
                for (const slice& sl : slices)
                    if (sl.name == frame_step_name(step)) {
                        spent += sl.dur_ns;
                        EXPECT_EQ(sl.category, frame_step_is_wait(step) ? "wait" : "step");
                    }
                EXPECT_EQ(spent, clock->spent_ns[s]) << thread << ", " << frame_step_name(step);
            }
        }
        // Every worker's share once a frame, on the track of the thread that ran it, within
        // that thread's phase 1 of the frame.
        std::map<std::pair<int64_t, int64_t>, int32_t> runs_of;  // (frame, worker): slices
        for (const auto& [tid, shares] : read.shares)
            for (const share_slice& sh : shares) {
                const std::string thread = what + ", " + read.names.at(tid);
                runs_of[{sh.frame, sh.worker}]++;
                EXPECT_EQ(sh.name, "share " + std::to_string(sh.worker)) << thread;
                const std::vector<slice>& steps = read.slices.at(tid);
                const auto phase1 = std::find_if(steps.begin(), steps.end(), [&](const slice& sl) {
                    return sl.frame == sh.frame && sl.name == "phase 1";
                });
                ASSERT_NE(phase1, steps.end()) << thread << ", frame " << sh.frame;
                EXPECT_GE(sh.ts_ns, phase1->ts_ns) << thread << ", frame " << sh.frame;
                EXPECT_LE(sh.ts_ns + sh.dur_ns, phase1->ts_ns + phase1->dur_ns)
                    << thread << ", frame " << sh.frame;
            }
        for (int64_t k = 1; k <= rc.frames_nb; k++)
            for (int32_t i = 0; i < rc.workers_nb; i++) {
                const auto found = runs_of.find({k, i});
                EXPECT_EQ(found != runs_of.end() ? found->second : 0, 1)
                    << what << ": frame " << k << ", worker " << i;
            }
        EXPECT_EQ(runs_of.size(), static_cast<size_t>(rc.frames_nb * rc.workers_nb)) << what;
        // The display applies events in every frame.
        EXPECT_EQ(std::count_if(read.slices.at(1).begin(), read.slices.at(1).end(),
                                [](const slice& sl) { return sl.name == "apply"; }),
                  rc.frames_nb)
            << what;
    }
}

// The ring of a track wraps around as the writer empties it; one left full drops what no
// longer fits, and the trace says how many.
TEST(trace, a_track_keeps_every_event_it_has_room_for) {
    // The expected counts follow from the room: batches of room + 1 and room + 2 each fill the
    // track and lose 1 and 2 events, so 2 * room are kept and 3 lost. Batches of room - 3 lose
    // nothing, but the second one has to wrap around.
    struct ring_case {
        const char* what;
        std::vector<int64_t> batches;  // events added between two writes
        int64_t kept, lost;
    };
    const int64_t room = trace_track_room;
    const ring_case cases[] = {
        {"written in between", {room - 3, room - 3, room}, 3 * room - 6, 0},
        {"never written", {room + 5}, room, 5},
        {"full, written, full again", {room + 1, room + 2}, 2 * room, 3},
    };
    for (const ring_case& c : cases) {
        trace* t = trace_alloc(2);
        ASSERT_NE(t, nullptr);
        char* buffer = nullptr;
        size_t size = 0;
        FILE* file = open_memstream(&buffer, &size);
        trace_start(t, file, "rings");
        int64_t n = 0;
        for (int64_t batch : c.batches) {
            // The count n runs on across the batches and over lost events, so the frame alone
            // tells when an event was: n = 4 is frame 5, from 40 to 47 ns after the origin. The
            // checks below work the times back from the frame.
            for (int64_t i = 0; i < batch; i++, n++)
                trace_add(&t->tracks[1], step_phase2, n + 1, t->origin_ns + 10 * n,
                          t->origin_ns + 10 * n + 7);
            trace_write_pending(t);
        }
        trace_finish(t);
        trace_free(t);
        ASSERT_EQ(std::fclose(file), 0);
        const trace_read read = trace_parse(stream_text(buffer, size));
        // Track 1 is thread id 2; track 0 gets no events and must show no slices.
        const std::vector<slice>& slices = read.slices.at(2);
        ASSERT_EQ(static_cast<int64_t>(slices.size()), c.kept) << c.what;
        // The oldest events stay; an event that found no room is the one lost.
        for (size_t i = 1; i < slices.size(); i++)
            EXPECT_GT(slices[i].frame, slices[i - 1].frame) << c.what;
        for (const slice& s : slices) {
            EXPECT_EQ(s.ts_ns, 10 * (s.frame - 1)) << c.what;
            EXPECT_EQ(s.dur_ns, 7) << c.what;
            EXPECT_EQ(s.name, "phase 2") << c.what;
        }
        EXPECT_EQ(read.lost.count(2) != 0 ? read.lost.at(2) : 0, c.lost) << c.what;
        EXPECT_EQ(read.slices.count(1), 0u) << c.what;
    }
}

TEST(trace, any_process_name_makes_a_valid_file) {
    // Each name tries another part of the writer's escaping: quotes and backslashes, control
    // characters, bytes outside ASCII, and a name with no characters.
    const std::string names[] = {"plain", "quote \" and backslash \\", "a\nnew line\tand tab",
                                 "bytes \x01\x7f\xff", ""};
    for (const std::string& name : names) {
        trace* t = trace_alloc(3);
        ASSERT_NE(t, nullptr);
        char* buffer = nullptr;
        size_t size = 0;
        FILE* file = open_memstream(&buffer, &size);
        trace_start(t, file, name.c_str());
        trace_finish(t);
        trace_free(t);
        ASSERT_EQ(std::fclose(file), 0);
        const trace_read read = trace_parse(stream_text(buffer, size));
        EXPECT_EQ(read.process, name);
        // The threads are named even though no world was attached and no frame was run.
        EXPECT_EQ(read.names.size(), 3u);
        EXPECT_TRUE(read.slices.empty());
    }
}

namespace {

// The cores this process may use, as a run reads them.
int64_t cores_read_now() {
    cores_source source;
    cores_source_self(&source);
    return cores_read(&source).cores_nb;
}

// The world's arguments, shared by the runs below. The ninth, 3, is the number of workers from
// which the expected threads are worked out.
const strings trace_world = {"200", "120", "1", "0.05", "0.01", "0.5", "0.5", "30", "3", "60"};

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so a
// program started next reads the full text.
void text_write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(headless_trace, a_run_writes_the_timeline_of_every_frame) {
    const scratch s;
    // More frames than a track has room for: the runner must empty the tracks as it goes.
    for (int64_t frames : {0, 1, 150}) {
        const std::string path = s.path("run.json");
        const outcome o = runs::run(
            s, strings{"--trace", path, "--frames", std::to_string(frames)} + trace_world);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        expect_summary(o, frames);
        const trace_read read = trace_parse(file_text(path));
        EXPECT_EQ(read.process, "blobule-headless 200 120 1 0.05 0.01 0.5 0.5 30 3 60");
        // The display thread and a thread a worker, as far as the machine's cores allow.
        const int64_t kept_nb = thread_plan_threads_max(3, cores_online());
        ASSERT_EQ(read.names.size(), static_cast<size_t>(kept_nb));
        EXPECT_EQ(read.names.at(1).rfind("display", 0), 0u);
        EXPECT_EQ(read.names.at(kept_nb), "worker " + std::to_string(kept_nb - 2));
        EXPECT_TRUE(read.lost.empty()) << frames << " frames";
        ASSERT_EQ(read.threads.size(), static_cast<size_t>(frames));
        // Read as the run starts, and not changed since.
        EXPECT_EQ(read.cores,
                  frames > 0 ? std::vector<int64_t>{cores_read_now()} : std::vector<int64_t>{});
        // Each thread in the frames whose plan had it.
        for (int64_t tid = 1; tid <= kept_nb; tid++) {
            std::vector<int64_t> planned;
            for (int64_t k = 0; k < frames; k++)
                if (read.threads[k] >= tid)
                    planned.push_back(k + 1);
            expect_one_timeline(
                read.slices.count(tid) != 0 ? read.slices.at(tid) : std::vector<slice>{}, planned,
                read.names.at(tid));
        }
    }
}

// --threads fixes the threads of every frame, whatever the cores, and changes nothing the run
// of one worker does: its state is that of a run whose team follows the cores.
TEST(headless_trace, threads_fix_the_team_and_change_no_outcome) {
    const scratch s;
    const strings one_worker = {"200", "120", "1", "0.05", "0.01", "0.5", "0.5", "30", "1", "60"};
    const std::string followed = s.path("followed.state");
    ASSERT_EQ(runs::run(s, strings{"--frames", "40", "--state", followed} + one_worker).status, 0);
    for (int32_t threads = 1; threads <= thread_plan_threads_max(1, cores_online()); threads++) {
        const std::string path = s.path("run.json"), state = s.path("fixed.state");
        const outcome o = runs::run(s, strings{"--trace", path, "--frames", "40", "--state", state,
                                               "--threads", std::to_string(threads)} +
                                           one_worker);
        ASSERT_EQ(o.status, 0) << o.err;
        const trace_read read = trace_parse(file_text(path));
        EXPECT_EQ(read.threads, std::vector<int64_t>(40, threads));
        EXPECT_EQ(file_text(state), file_text(followed)) << threads << " threads";
    }
}

TEST(headless_trace, the_trace_is_an_output_like_the_others) {
    const scratch s;
    const std::string earlier = "trace of an earlier run\n";
    const std::string dir = s.path("outputs");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string trace = dir + "/run.json", state = dir + "/run.state";
    const struct {
        const char* what;
        strings options;
        strings world;
        int status;
        const char* said;  // in the one line on stderr
    } cases[] = {
        {"the state's file",
         {"--trace", trace, "--state", trace},
         trace_world,
         2,
         "name the same file"},
        {"the figures' file by another path",
         {"--trace", trace, "--stats", dir + "/./run.json"},
         trace_world,
         2,
         "name the same file"},
        {"a bad argument",
         {"--trace", trace, "--state", state},
         {"15", "36", "1", "0", "0", "0", "0", "30", "1", "1"},
         1,
         "width must be at least 16, not 15"},
        {"a missing directory", {"--trace", dir + "/missing/x.json"}, trace_world, 2, "missing"},
        {"a full device", {"--trace", "/dev/full"}, trace_world, 2, "No space left on device"},
        {"given twice", {"--trace", trace, "--trace", dir + "/b.json"}, trace_world, 2, "twice"},
        {"a bad option", {"--trace", trace, "--trace"}, trace_world, 2, "needs a value"},
    };
    for (const auto& c : cases) {
        text_write(trace, earlier);
        const outcome o = runs::run(s, strings{"--frames", "3"} + c.world + c.options);
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(file_text(trace), earlier) << c.what;
        EXPECT_EQ(directory_entries(dir), strings{"run.json"}) << c.what;
    }
    const outcome o = runs::run(s, strings{"--frames", "3", "--trace", trace} + trace_world);
    ASSERT_EQ(o.status, 0) << o.err;
    // A track with slices for each thread of the plan: as many as the machine's load leaves.
    const trace_read read = trace_parse(file_text(trace));
    ASSERT_EQ(read.threads.size(), 3u);
    EXPECT_EQ(read.slices.size(),
              static_cast<size_t>(*std::max_element(read.threads.begin(), read.threads.end())));
    EXPECT_EQ(directory_entries(dir), strings{"run.json"});
}

namespace {

std::string script(const char* name) {
    return std::string(BLOBULE_SOURCE_DIR) + "/scripts/" + name;
}

// A thread that runs shares faster than the writer takes them loses shares, never the steps
// and counters of the frames still in its ring.
TEST(trace, shares_leave_room_for_the_steps) {
    trace* t = trace_alloc(1);
    ASSERT_NE(t, nullptr);
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    trace_start(t, file, "shares");
    const int64_t room = trace_track_room, reserve = trace_share_reserve;
    for (int64_t i = 0; i < room; i++)
        trace_share(&t->tracks[0], 1, t->origin_ns + i, t->origin_ns + i + 1,
                    static_cast<int32_t>(i));
    for (int64_t i = 0; i < reserve; i++)
        trace_add(&t->tracks[0], step_phase1, 1, t->origin_ns, t->origin_ns + room);
    trace_finish(t);
    trace_free(t);
    ASSERT_EQ(std::fclose(file), 0);
    const trace_read read = trace_parse(stream_text(buffer, size));
    ASSERT_EQ(static_cast<int64_t>(read.shares.at(1).size()), room - reserve);
    for (size_t i = 0; i < read.shares.at(1).size(); i++)
        EXPECT_EQ(read.shares.at(1)[i].worker, static_cast<int64_t>(i));
    EXPECT_EQ(static_cast<int64_t>(read.slices.at(1).size()), reserve);
    EXPECT_EQ(read.lost.at(1), reserve);
}

}  // namespace

TEST(trace_plot, draws_a_png_of_a_few_frames) {
    const scratch s;
    const std::string trace = s.path("run.json"), png = s.path("run.png");
    ASSERT_EQ(runs::run(s, strings{"--frames", "8", "--trace", trace} + trace_world).status, 0);
    // The frames may be left out, or given as one number or two.
    for (const strings& frames : {strings{}, strings{"6"}, strings{"2", "5"}}) {
        const outcome o =
            program_run(s, strings{"/bin/bash", script("trace_plot.sh"), trace, png} + frames);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::string image = file_text(png);
        ASSERT_GT(image.size(), 1000u);
        // The eight bytes that open every PNG file; the size check before it rules out a file that
        // is little more than a header.
        EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
}

TEST(trace_plot, refuses_what_is_no_trace) {
    const scratch s;
    const std::string trace = s.path("run.json"), out = s.path("out.png");
    ASSERT_EQ(runs::run(s, strings{"--frames", "3", "--trace", trace} + trace_world).status, 0);
    text_write(s.path("other.json"), "{\"traceEvents\":[]}\n");
    const std::string most = "9223372036854775807", beyond = "99999999999999999999";
    const struct {
        strings args;
        std::string said;
    } cases[] = {
        {{s.path("missing.json"), out}, "cannot read " + s.path("missing.json")},
        {{s.path("other.json"), out}, "is not a file of blobule-headless --trace"},
        {{trace, out, "4"}, "holds no event of frames 4 to 6"},  // past the last frame
        {{trace, out, "1", "0"}, "FRAMES is a whole number from 1 to " + most + ", not 0"},
        {{trace, out, "one"}, "FIRST_FRAME is a whole number from 0 to " + most + ", not one"},
        {{trace}, "usage: "},
        {{trace, "/nonexistent/dir/out.png"}, "cannot write /nonexistent/dir/out.png"},
        // Beyond what 64 bits hold, where the frames' sum once wrapped round in the message.
        {{trace, out, beyond, "1"},
         "FIRST_FRAME is a whole number from 0 to " + most + ", not " + beyond},
        {{trace, out, "1", beyond},
         "FRAMES is a whole number from 1 to " + most + ", not " + beyond},
        {{trace, out, most, "2"}, "FIRST_FRAME " + most + " and FRAMES 2 go past frame " + most},
        // A leading zero is no octal.
        {{trace, out, "08", "09"}, "holds no event of frames 8 to 16"},
    };
    for (const auto& c : cases) {
        text_write(out, "");
        const outcome o = program_run(s, strings{"/bin/bash", script("trace_plot.sh")} + c.args);
        EXPECT_EQ(o.status, 2) << c.said;
        expect_one_line(o.err);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
        EXPECT_EQ(file_text(out), "") << c.said;
    }
}

// Two workers and the display in one frame: worker 1 is last to both barriers, and whoever
// waited for it left a few microseconds after it came.
TEST(trace_waits, names_the_thread_each_wait_was_for) {
    const scratch s;
    const std::string trace = s.path("run.json");
    // Times are given in whole microseconds and get the three decimals of a real trace. The
    // leading comma lets the lines follow the process name's event directly.
    const auto slice_line = [](const char* name, const char* cat, int tid, int ts, int dur) {
        return ",\n{\"name\":\"" + std::string(name) + "\",\"cat\":\"" + cat +
               "\",\"ph\":\"X\",\"pid\":1,\"tid\":" + std::to_string(tid) +
               ",\"ts\":" + std::to_string(ts) + ".000,\"dur\":" + std::to_string(dur) +
               ".000,\"args\":{\"frame\":1}}";
    };
    const auto name_line = [](int tid, const char* name) {
        return ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" +
               std::to_string(tid) + ",\"args\":{\"name\":\"" + name + "\"}}";
    };
    // Worker 1 ends phase 1 at 100 and phase 2 at 102 + 190 = 292. Worker 0 leaves WB at 10 + 95 =
    // 105, so 5 late, and all three leave D1 at 300, so 8 late.
    text_write(
        trace,
        "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":"
        "\"x\"}}" +
            name_line(1, "display (crew member 0)") + name_line(2, "worker 0") +
            name_line(3, "worker 1") + slice_line("wait D1", "wait", 1, 0, 300) +
            slice_line("phase 1", "step", 2, 0, 10) + slice_line("wait WB", "wait", 2, 10, 95) +
            slice_line("phase 2", "step", 2, 105, 50) + slice_line("wait D1", "wait", 2, 155, 145) +
            slice_line("phase 1", "step", 3, 0, 100) + slice_line("wait WB", "wait", 3, 100, 2) +
            slice_line("phase 2", "step", 3, 102, 190) + slice_line("wait D1", "wait", 3, 292, 8) +
            "\n]}\n");
    const outcome o = program_run(s, {"/bin/bash", script("trace_waits.sh"), trace, "2"});
    ASSERT_EQ(o.status, 0) << o.err;
    // A thread's waits are listed longest first, then its total: for worker 0, 0.145 and 0.095
    // make 0.240 ms.
    EXPECT_EQ(o.out,
              "display (crew member 0) | frame 1, wait D1, 0.300 ms | last in: worker 1, after "
              "phase 2 of 0.190 ms | left 0.008 ms late\n"
              "display (crew member 0) | waiting 0.300 ms a frame over 1 frames: wait D1 0.300\n"
              "worker 0 | frame 1, wait D1, 0.145 ms | last in: worker 1, after phase 2 of 0.190 "
              "ms | left 0.008 ms late\n"
              "worker 0 | frame 1, wait WB, 0.095 ms | last in: worker 1, after phase 1 of 0.100 "
              "ms | left 0.005 ms late\n"
              "worker 0 | waiting 0.240 ms a frame over 1 frames: wait WB 0.095 wait D1 0.145\n"
              "worker 1 | frame 1, wait D1, 0.008 ms | last in: itself, after phase 2 of 0.190 ms "
              "| left 0.008 ms late\n"
              "worker 1 | frame 1, wait WB, 0.002 ms | last in: itself, after phase 1 of 0.100 ms "
              "| left 0.002 ms late\n"
              "worker 1 | waiting 0.010 ms a frame over 1 frames: wait WB 0.002 wait D1 0.008\n");
}

TEST(trace_waits, reads_a_real_trace_and_refuses_what_is_none) {
    const scratch s;
    const std::string trace = s.path("run.json"), none = s.path("none.json");
    ASSERT_EQ(runs::run(s, strings{"--frames", "5", "--trace", trace} + trace_world).status, 0);
    ASSERT_EQ(runs::run(s, strings{"--frames", "0", "--trace", none} + trace_world).status, 0);
    const outcome o = program_run(s, {"/bin/bash", script("trace_waits.sh"), trace});
    ASSERT_EQ(o.status, 0) << o.err;
    // Three waits and a total for each thread that took part: the four, unless the machine's
    // load left fewer cores.
    const int64_t threads_nb = static_cast<int64_t>(trace_parse(file_text(trace)).slices.size());
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 4 * threads_nb) << o.out;
    EXPECT_EQ(o.out.rfind("display (crew member 0) | frame ", 0), 0u) << o.out;
    // Frames 2 and 3 alone: each thread's largest wait there, and its time waiting in them.
    const outcome window =
        program_run(s, {"/bin/bash", script("trace_waits.sh"), trace, "1", "2", "3"});
    ASSERT_EQ(window.status, 0) << window.err;
    EXPECT_EQ(std::count(window.out.begin(), window.out.end(), '\n'), 2 * threads_nb) << window.out;
    for (size_t at = window.out.find("| frame "); at != std::string::npos;
         at = window.out.find("| frame ", at + 1)) {
        const int frame = std::atoi(window.out.c_str() + at + 8);
        EXPECT_TRUE(frame == 2 || frame == 3) << window.out;
    }
    EXPECT_NE(window.out.find("over 2 frames: wait WB "), std::string::npos) << window.out;
    text_write(s.path("other.json"), "{\"traceEvents\":[]}\n");
    const std::string most = "9223372036854775807", beyond = "99999999999999999999";
    const struct {
        strings args;
        std::string said;
    } cases[] = {
        {{s.path("missing.json")}, "cannot read " + s.path("missing.json")},
        {{s.path("other.json")}, "is not a file of blobule-headless --trace"},
        {{none}, none + " holds no wait\n"},
        {{trace, "0"}, "WAITS is a whole number from 1 to " + most + ", not 0"},
        {{}, "usage: "},
        {{trace, "3", "x"}, "FIRST_FRAME is a whole number from 0 to " + most + ", not x"},
        // Waits there are, but none in the frames asked for.
        {{trace, "3", "6"}, trace + " holds no wait from frame 6 on\n"},
        {{trace, "3", "999", "1000"}, trace + " holds no wait in frames 999 to 1000\n"},
        {{trace, "3", "1", "2", "4"}, "usage: "},
        {{trace, beyond}, "WAITS is a whole number from 1 to " + most + ", not " + beyond},
        {{trace, "3", "1", beyond},
         "LAST_FRAME is a whole number from 0 to " + most + ", not " + beyond},
    };
    for (const auto& c : cases) {
        const outcome bad = program_run(s, strings{"/bin/bash", script("trace_waits.sh")} + c.args);
        EXPECT_EQ(bad.status, 2) << c.said;
        expect_one_line(bad.err);
        EXPECT_NE(bad.err.find(c.said), std::string::npos) << bad.err;
    }
}

// A resumed run numbers its frames on, up to 2^63 - 1, past where awk's numbers tell whole
// numbers apart: the frames asked for are those shown, and each is named by its digits.
TEST(trace_waits, frames_near_the_last_a_run_counts_stay_apart) {
    const scratch s;
    const std::string trace = s.path("run.json");
    std::string text =
        "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{"
        "\"name\":\"display\"}}";
    // Each frame a step and a wait, the later frame's both longer.
    const auto slice = [](const char* name, const char* cat, int ts, int dur, const char* frame) {
        return ",\n{\"name\":\"" + std::string(name) + "\",\"cat\":\"" + cat +
               "\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":" + std::to_string(ts) +
               ".000,\"dur\":" + std::to_string(dur) + ".000,\"args\":{\"frame\":" + frame + "}}";
    };
    text += slice("phase 1", "step", 0, 2, "9223372036854775806") +
            slice("wait D1", "wait", 2, 4, "9223372036854775806") +
            slice("phase 1", "step", 10, 3, "9223372036854775807") +
            slice("wait D1", "wait", 13, 5, "9223372036854775807");
    text_write(trace, text + "\n]}\n");
    const outcome o =
        program_run(s, {"/bin/bash", script("trace_waits.sh"), trace, "2", "9223372036854775807"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "display | frame 9223372036854775807, wait D1, 0.005 ms | last in: itself, after "
              "phase 1 of 0.003 ms | left 0.005 ms late\n"
              "display | waiting 0.005 ms a frame over 1 frames: wait D1 0.005\n");
    const outcome plot = program_run(s, {"/bin/bash", script("trace_plot.sh"), trace,
                                         s.path("out.png"), "9223372036854775806", "1"});
    EXPECT_EQ(plot.status, 0) << plot.err;
}

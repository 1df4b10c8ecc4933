#include "trace.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "display.h"
#include "frame_clock.h"
#include "init.h"
#include "monotonic.h"

namespace blobule {

namespace {

// Every write goes through here: after the first failure nothing more is written, and the
// failure is kept for the caller to report.
void trace_put(trace* t, const char* data, size_t size) {
    if (t->error == 0 && std::fwrite(data, 1, size, t->file) != size)
        t->error = errno != 0 ? errno : EIO;
}

void trace_put(trace* t, const std::string& text) {
    trace_put(t, text.data(), text.size());
}

// A JSON string: quotes, backslashes and every byte outside printable ASCII escaped, so that
// any text the command line holds still makes a valid file.
std::string json_string(const char* text) {
    std::string json = "\"";
    for (const char* p = text; *p != '\0'; p++) {
        const auto c = static_cast<unsigned char>(*p);
        char escaped[8];
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + '"';
}

// Events are formatted into a line of their own and written in one go: several hundred a frame
// at a few hundred nanoseconds each, rather than a microsecond each through printf.
struct line_buffer {
    char text[256];
    char* end = text;

    void add(const char* s) {
        for (; *s != '\0'; s++) {
            assert(end < text + sizeof text - 32);  // room left for a number
            *end++ = *s;
        }
    }
    void add(int64_t v) { end = std::to_chars(end, text + sizeof text, v).ptr; }
    // v thousandths to the thousandth, without rounding: microseconds, the unit of the format,
    // from nanoseconds, or cores from thousandths of a core.
    void add_thousandths(int64_t v) {
        if (v < 0) {
            *end++ = '-';
            v = -v;
        }
        add(v / 1000);
        const auto fraction = static_cast<int32_t>(v % 1000);
        *end++ = '.';
        *end++ = static_cast<char>('0' + fraction / 100);
        *end++ = static_cast<char>('0' + fraction / 10 % 10);
        *end++ = static_cast<char>('0' + fraction % 10);
    }
    void write(trace* t) const { trace_put(t, text, static_cast<size_t>(end - text)); }
};

// Thread ids from 1: track 0's is 1.
int32_t track_tid(int32_t track) {
    return track + 1;
}

void metadata_write(trace* t, const char* what, int32_t tid, const char* key, const char* text,
                    int64_t number) {
    const std::string value = text != nullptr ? json_string(text) : std::to_string(number);
    trace_put(t, std::string(",\n{\"name\":\"") + what + "\",\"ph\":\"M\",\"pid\":1,\"tid\":" +
                     std::to_string(tid) + ",\"args\":{\"" + key + "\":" + value + "}}");
}

// A counter of the process: Perfetto and chrome://tracing draw each as a track of its own.
void count_write(trace* t, const trace_event* e) {
    const char* name = e->step == trace_step_threads   ? "threads"
                       : e->step == trace_step_lacking ? "cores lacking"
                                                       : "cores";
    line_buffer line;
    line.add(",\n{\"name\":\"");
    line.add(name);
    line.add("\",\"ph\":\"C\",\"pid\":1,\"tid\":1,\"ts\":");
    line.add_thousandths(e->begin_ns - t->origin_ns);
    line.add(",\"args\":{\"");
    line.add(name);
    line.add("\":");
    if (e->step == trace_step_lacking)
        line.add_thousandths(e->value);
    else
        line.add(int64_t{e->value});
    line.add("}}");
    line.write(t);
}

// What every slice of a thread holds after its name and category: its thread, its times and
// the frame it belongs to, with the arguments left open for more.
void slice_add(line_buffer* line, const trace* t, const trace_event* e, int32_t tid) {
    line->add(",\"ph\":\"X\",\"pid\":1,\"tid\":");
    line->add(tid);
    line->add(",\"ts\":");
    line->add_thousandths(e->begin_ns - t->origin_ns);
    line->add(",\"dur\":");
    line->add_thousandths(e->end_ns - e->begin_ns);
    line->add(",\"args\":{\"frame\":");
    line->add(e->frame);
}

// A slice within its thread's phase 1, named after the worker whose share it is.
void share_write(trace* t, const trace_event* e, int32_t tid) {
    line_buffer line;
    line.add(",\n{\"name\":\"share ");
    line.add(int64_t{e->value});
    line.add("\",\"cat\":\"share\"");
    slice_add(&line, t, e, tid);
    line.add(",\"worker\":");
    line.add(int64_t{e->value});
    line.add("}}");
    line.write(t);
}

void event_write(trace* t, const trace_event* e, int32_t tid) {
    if (e->step == trace_step_share) {
        share_write(t, e, tid);
        return;
    }
    if (e->step < 0) {
        count_write(t, e);
        return;
    }
    const auto step = static_cast<frame_step>(e->step);
    line_buffer line;
    line.add(",\n{\"name\":\"");
    line.add(frame_step_name(step));
    line.add(frame_step_is_wait(step) ? "\",\"cat\":\"wait\"" : "\",\"cat\":\"step\"");
    slice_add(&line, t, e, tid);
    line.add("}}");
    line.write(t);
}

}  // namespace

trace* trace_alloc(int32_t tracks_nb) {
    auto* t = new (std::nothrow) trace{};
    if (t == nullptr)
        return nullptr;
    t->tracks_nb = tracks_nb;
    t->tracks = new (std::nothrow) trace_track[t->tracks_nb]();
    bool ok = t->tracks != nullptr;
    for (int32_t i = 0; ok && i < t->tracks_nb; i++) {
        trace_track* track = &t->tracks[i];
        track->events = new (std::nothrow) trace_event[trace_track_room];
        ok = track->events != nullptr;
        track->added.store(0, std::memory_order_relaxed);
        track->taken.store(0, std::memory_order_relaxed);
        track->lost.store(0, std::memory_order_relaxed);
        std::snprintf(track->name, sizeof track->name, "track %" PRId32, i);
    }
    if (!ok) {
        trace_free(t);
        return nullptr;
    }
    return t;
}

void trace_tracks_attach(trace* t, world* w) {
    assert(t->tracks_nb == w->threads_nb);
    for (int32_t f = 0; f < t->tracks_nb; f++) {
        std::string name = f == 0 ? "display" : "worker " + std::to_string(f - 1);
        if (f < w->crew->members_max)
            name += " (crew member " + std::to_string(f) + ")";
        std::snprintf(t->tracks[f].name, sizeof t->tracks[f].name, "%s", name.c_str());
        w->threads[f].clock.track = &t->tracks[f];
    }
}

void trace_free(trace* t) {
    if (t->tracks != nullptr)
        for (int32_t i = 0; i < t->tracks_nb; i++)
            delete[] t->tracks[i].events;
    delete[] t->tracks;
    delete t;
}

void trace_start(trace* t, FILE* file, const char* process_name) {
    t->file = file;
    t->error = 0;
    t->origin_ns = monotonic_ns();
    trace_put(t,
              "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
              "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":" +
                  json_string(process_name) + "}}");
    for (int32_t i = 0; i < t->tracks_nb; i++) {
        metadata_write(t, "thread_name", track_tid(i), "name", t->tracks[i].name, 0);
        metadata_write(t, "thread_sort_index", track_tid(i), "sort_index", nullptr, i);
    }
}

void trace_write_pending(trace* t) {
    for (int32_t i = 0; i < t->tracks_nb; i++) {
        trace_track* track = &t->tracks[i];
        const uint64_t added = track->added.load(std::memory_order_acquire);
        uint64_t taken = track->taken.load(std::memory_order_relaxed);
        for (; taken != added; taken++)
            event_write(t, &track->events[taken & (trace_track_room - 1)], track_tid(i));
        track->taken.store(taken, std::memory_order_release);
    }
}

void trace_finish(trace* t) {
    trace_write_pending(t);
    // Shown at the end of the track that lost them.
    for (int32_t i = 0; i < t->tracks_nb; i++)
        if (const uint64_t lost = t->tracks[i].lost.load(std::memory_order_relaxed); lost != 0) {
            line_buffer line;
            line.add(",\n{\"name\":\"events lost\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":");
            line.add(track_tid(i));
            line.add(",\"ts\":");
            line.add_thousandths(monotonic_ns() - t->origin_ns);
            line.add(",\"args\":{\"events\":");
            line.add(static_cast<int64_t>(lost));
            line.add("}}");
            line.write(t);
        }
    trace_put(t, std::string("\n]}\n"));
}

}  // namespace blobule

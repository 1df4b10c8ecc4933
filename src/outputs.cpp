/*
 * Takes a table of output files from finding to committing, and writes what goes out as frames are
 * drawn: figures, video and a progress line. The table is found, opened, finished and committed in
 * that order; a failure to find or open abandons every entry, and commit empties them whether it
 * succeeds or not. Between outputs_begin and outputs_end, outputs_frame advances the count that
 * row numbers and the progress rate rest on. A failed row is returned to the caller, while a
 * failed video is reported and the frames go on.
 */
#include "outputs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "end_guard.h"
#include "fatal.h"
#include "figure_table.h"
#include "file_identity.h"
#include "monotonic.h"
#include "output_commit.h"

namespace blobule {

namespace {

// The least time between two progress lines: at 1000 frames/s, about one frame in 100 redraws it.
constexpr double progress_period_s = 0.1;

bool stats_row_write(output_file* f, const frame_stats* s) {
    char row[figures_row_most];
    return output_file_write(f, row, figures_row(s, row));
}

void progress_update(outputs* o) {
    const int64_t now_ns = monotonic_ns();
    // outputs_begin sets shown_ns to the start, so the first line appears only after a full
    // period, with some frames to take a rate from.
    if (static_cast<double>(now_ns - o->shown_ns) * 1e-9 < progress_period_s)
        return;
    o->shown_ns = now_ns;
    const double elapsed = static_cast<double>(now_ns - o->start_ns) * 1e-9;
    const double rate = elapsed > 0 ? static_cast<double>(o->frame) / elapsed : 0.0;
    char left[32];
    // The rate is the average since the start: 300 of 1000 frames in 10 s is 30 frames/s, and the
    // 700 left take 23.3 s, shown as "0:23". A rate of zero shows "0:00" instead of dividing by
    // it.
    duration_format(left, sizeof left,
                    rate > 0 ? static_cast<double>(o->frames_nb - o->frame) / rate : 0.0);
    // Back to the start of the line, and the rest of a longer line before it erased.
    std::fprintf(stderr, "\r%" PRId64 " of %" PRId64 " frames, %.1f frames/s, %s left\033[K",
                 o->frame, o->frames_nb, rate, left);
    std::fflush(stderr);
    end_guard_line_shown(true);
}

}  // namespace

void output_failure_report(const char* what, int error) {
    if (error != 0)
        std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", what, std::strerror(error));
    else
        std::fprintf(stderr, "blobule-headless: cannot write %s\n", what);
}

void output_entry_abandon(output_entry* e) {
    if (e->file != nullptr)
        output_file_abandon(e->file);
    // Cleared so that abandoning an entry twice, or one already committed, does nothing.
    e->file = nullptr;
}

void output_table_abandon(std::span<output_entry> table) {
    for (output_entry& e : table)
        output_entry_abandon(&e);
}

bool output_table_find(std::span<output_entry> table) {
    std::string why;
    for (output_entry& e : table) {
        if (e.path == nullptr)
            continue;
        e.file = output_file_find(e.path, &why);
        if (e.file == nullptr) {
            std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", e.path, why.c_str());
            // This also visits the entries not reached yet, so their file must be null when the
            // table is passed in.
            output_table_abandon(table);
            return false;
        }
    }
    // Compared only once all are found, each pair once.
    for (size_t i = 0; i < table.size(); i++)
        for (size_t j = i + 1; j < table.size(); j++) {
            const output_entry &p = table[i], &q = table[j];
            if (p.file == nullptr || q.file == nullptr || !output_files_same(p.file, q.file))
                continue;
            std::fprintf(stderr, "blobule-headless: %s %s and %s %s name the same file\n", p.option,
                         p.path, q.option, q.path);
            output_table_abandon(table);
            return false;
        }
    return true;
}

bool output_table_apart_from(std::span<const output_entry> table, const char* option,
                             const char* path, const struct stat& read, const output_entry* kept) {
    for (const output_entry& e : table) {
        const output_file* f = e.file;
        // existed is asked before the comparison because a target not there yet carries its
        // directory's identity, not a file's.
        if (f == nullptr || !f->existed || f->harmless || !same_file(f->target, read))
            continue;
        // A save renamed over the world it goes on from is how a run checkpoints over its own
        // save; written into it in place, it would mix the two.
        if (&e == kept && f->kind == output_kind::replaced)
            continue;
        std::fprintf(stderr, "blobule-headless: %s %s and %s %s name the same file\n", option, path,
                     e.option, e.path);
        return false;
    }
    // The line of the result goes there when no output does.
    if (standard_stream_is(STDOUT_FILENO, read)) {
        std::fprintf(stderr, "blobule-headless: %s %s and the standard output name the same file\n",
                     option, path);
        return false;
    }
    return true;
}

bool output_table_open(std::span<output_entry> table) {
    std::string why;
    for (output_entry& e : table)
        if (e.file != nullptr && !output_file_open(e.file, e.by_child, &why)) {
            std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", e.path, why.c_str());
            // Entries opened before this one are abandoned too, so a failure leaves no output half
            // prepared.
            output_table_abandon(table);
            return false;
        }
    return true;
}

bool output_table_takes_stdout(std::span<const output_entry> table) {
    for (const output_entry& e : table)
        if (e.file != nullptr && e.file->kind == output_kind::standard_output)
            return true;
    return false;
}

const output_entry* output_table_finish(std::span<output_entry> table, bool during_run,
                                        const run_results* r) {
    // Stops at the first failure and abandons nothing: the entry returned still holds its file,
    // with the error in it, for the caller to report and release.
    for (const output_entry& e : table)
        if (e.file != nullptr && e.during_run == during_run && e.finish != nullptr &&
            !e.finish(e.file, r))
            return &e;
    return nullptr;
}

bool output_table_commit(std::span<output_entry> table) {
    constexpr size_t files_max = 16;
    std::array<output_file*, files_max> files;
    // Runs parallel to files, so that the index set in failed leads back to the path for the
    // message.
    std::array<const output_entry*, files_max> named;
    size_t files_nb = 0;
    for (output_entry& e : table)
        if (e.file != nullptr) {
            // Both arrays are fixed, so a table may hold at most 16 found outputs.
            assert(files_nb < files_max);
            named[files_nb] = &e;
            files[files_nb++] = e.file;
            // The file now belongs to the commit; abandoning the table afterwards finds nothing to
            // release.
            e.file = nullptr;
        }
    size_t failed = 0;
    std::string why;
    bool replaced = false;
    // All files are completed before the first takes its place, so an error such as a full disk
    // leaves every target untouched.
    bool committed = output_files_complete(files.data(), files_nb, &failed, &why);
    if (committed) {
        // From here on the run is complete: a signal that comes while the outputs take their
        // places waits, and ends nothing, unless every target is left as it was.
        const sigset_t before = end_guard_hold();
        committed = output_files_place(files.data(), files_nb, &failed, &why, &replaced);
        // Signals are let through again only when nothing was replaced. After a success, or a
        // failure part way, they are still held on return.
        if (!committed && !replaced)
            end_guard_release(&before);
    }
    if (!committed)
        std::fprintf(stderr, "blobule-headless: cannot write %s: %s\n", named[failed]->path,
                     why.c_str());
    return committed;
}

// "1:02:03", "2:03": the time left of a run is read at a glance. Beyond what 64 bits of seconds
// hold, it stays at the largest.
void duration_format(char* text, size_t size, double seconds) {
    // Just under 2^63, about 9.22e18, so the conversion to int64_t cannot overflow, even from
    // infinity. Zero, negative and NaN all fail the comparison and give 0; adding 0.5 rounds, so
    // 59.5 becomes "1:00".
    const double largest = 9.2e18;
    const auto total =
        seconds > 0 ? static_cast<int64_t>(std::min(seconds + 0.5, largest)) : int64_t{0};
    // 7325 s gives 2 hours, 7325 / 60 % 60 = 2 minutes and 5 seconds: "2:02:05".
    if (total >= 3600)
        std::snprintf(text, size, "%" PRId64 ":%02" PRId64 ":%02" PRId64, total / 3600,
                      total / 60 % 60, total % 60);
    else
        std::snprintf(text, size, "%" PRId64 ":%02" PRId64, total / 60, total % 60);
}

void outputs_begin(outputs* o, int64_t frames_nb, int64_t frames_before) {
    o->frames_nb = frames_nb;
    o->frame = 0;
    o->frames_before = frames_before;
    // A run of no frame has no progress to show, whatever was asked for.
    o->progress = o->progress && frames_nb > 0;
    o->start_ns = monotonic_ns();
    o->shown_ns = o->start_ns;
    if (o->stats != nullptr) {
        const std::string header = figures_header();
        output_file_write(o->stats, header.data(), header.size());
    }
}

bool outputs_frame(outputs* o, const frame_stats* stats, const graphics* g) {
    // Counted first, so rows number from 1; after 500 frames of an earlier run, the first row here
    // is 501.
    o->frame++;
    bool written = true;
    if (o->stats != nullptr && stats != nullptr) {
        frame_stats s = *stats;
        s.frame = o->frames_before + o->frame;
        written = stats_row_write(o->stats, &s);
    }
    // The failed flag is checked first, so a video that has failed gets no more frames and its
    // message is not repeated.
    if (o->video != nullptr && !o->video->failed && !video_frame_write(o->video, g))
        outputs_report(o, o->video->message);
    if (o->progress)
        progress_update(o);
    // Reflects the figures alone; a video failure comes out later, from outputs_end.
    return written;
}

// Leaves the frame count alone and writes no row, since no frame was run.
void outputs_still(outputs* o, const graphics* g) {
    if (o->video != nullptr && !o->video->failed && !video_frame_write(o->video, g))
        outputs_report(o, o->video->message);
}

bool outputs_end(outputs* o) {
    if (o->progress) {
        end_guard_line_shown(false);
        std::fputs("\r\033[K", stderr);
    }
    // Cleared before the video is finished, so that a message from outputs_report does not erase a
    // line already gone.
    o->progress = false;
    if (o->video == nullptr)
        return true;
    // Read before video_finish, which may fail in its turn: an earlier failure has already been
    // reported by outputs_frame or outputs_still, and only a new one needs a message.
    const bool failed_before = o->video->failed;
    if (!video_finish(o->video) && !failed_before)
        outputs_report(o, o->video->message);
    return !o->video->failed;
}

void outputs_report(const outputs* o, const char* text) {
    // Once a signal has claimed the end, the encoder its cleanup stopped has not failed: the
    // signal ends the run, and nothing more is said.
    if (fatal_end_claimed.test())
        for (;;)
            pause();
    // Erases the progress line first, or a shorter message would leave its tail showing; the next
    // progress_update draws it again below.
    std::fprintf(stderr, "%sblobule-headless: %s\n", o->progress ? "\r\033[K" : "", text);
}

}  // namespace blobule

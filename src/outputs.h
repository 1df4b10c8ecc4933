// What blobule-headless writes: the table of the output files its options name, which are
// found and made before the run and replace their targets together once it is complete; and
// what it writes while the run goes, frame by frame (a row of figures, a picture for the video,
// and a progress line when stderr is a terminal), on the display side, between the two waits,
// after the frame's events are applied and its picture drawn.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include "frame.h"
#include "graphics.h"
#include "output_file.h"
#include "video.h"

namespace blobule {

// What the program's writers complete its outputs from, once the run is over: its own record.
struct run_results;

// An output file an option names.
struct output_entry {
    const char* option;  // as the user gives it, for the messages: "--state"
    const char* path;    // null when not asked for
    bool by_child;       // a child process writes it (the encoder)
    bool during_run;     // written as the frames go; otherwise from the results, after the line
    // Completes the file: false, with the file's error set, when it could not. Null when there
    // is nothing left to write once the run is over.
    bool (*finish)(output_file* f, const run_results* r);
    output_file* file;  // once found, until committed or abandoned
};

// Each function below gives its own message, one line on stderr, when it fails.

// Every output asked for found and checked, and told apart from the others: false when one
// cannot be written or replaced, or when two would reach one file. Nothing is made yet.
bool output_table_find(std::span<output_entry> table);

// Every output asked for, as found, and the standard output told apart from a file that the run
// reads, named by option and path: false when one would write over it, but for kept, which may
// take its place when it replaces it whole. A target not there yet is no file read.
bool output_table_apart_from(std::span<const output_entry> table, const char* option,
                             const char* path, const struct stat& read, const output_entry* kept);

// Every found output made, ready for writing: false when one cannot be.
bool output_table_open(std::span<output_entry> table);

// Whether an output goes to the standard output, which then carries it alone.
bool output_table_takes_stdout(std::span<const output_entry> table);

// The outputs written during the run (or, during_run false, the others) completed in table
// order; the first that fails, or null.
const output_entry* output_table_finish(std::span<output_entry> table, bool during_run,
                                        const run_results* r);

// Every output complete and replacing its target, or none: false, with the message given,
// otherwise. The entries are released either way.
bool output_table_commit(std::span<output_entry> table);

// Whatever the entry's output made removed, its target left as it was.
void output_entry_abandon(output_entry* e);
void output_table_abandon(std::span<output_entry> table);

// What could not be written and why (error 0: not known), as one line.
void output_failure_report(const char* what, int error);

struct outputs {
    output_file* stats;   // a row per frame, or null
    struct video* video;  // or null
    bool progress;        // keep a progress line on stderr
    int64_t frames_nb;
    int64_t frame;          // frames done
    int64_t frames_before;  // run before, by the world resumed: the rows number on from them
    int64_t start_ns;       // CLOCK_MONOTONIC
    int64_t shown_ns;       // when the progress line was last written
};

// The header of the figures, the clock of the progress line; after this every frame counts.
void outputs_begin(outputs* o, int64_t frames_nb, int64_t frames_before);

// A frame is done, its picture complete: its figures (null when no figures are kept) and its
// picture. False once the figures could not be written, which fails the run: it need not go on.
bool outputs_frame(outputs* o, const frame_stats* stats, const graphics* g);

// The time left, "m:ss" or "h:mm:ss", at any size.
void duration_format(char* text, size_t size, double seconds);

// A run of no frame: the world as set up is the video's one frame.
void outputs_still(outputs* o, const graphics* g);

// Clears the progress line and ends the video; false when the video failed, its message given.
bool outputs_end(outputs* o);

// A one-line message on stderr, over the progress line if there is one.
void outputs_report(const outputs* o, const char* text);

}  // namespace blobule

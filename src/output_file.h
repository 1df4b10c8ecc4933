// Output files that replace their target only once complete. Each is written to a temporary
// beside its target, in the same directory so that the final rename is atomic; until then a
// registry holds the temporary's name, and a fatal failure or SIGINT, SIGTERM, SIGHUP or
// SIGPIPE removes every registered temporary before the process ends. A target that is not a
// regular file (/dev/null, a pipe) cannot be replaced and is written directly.
//
// The registry is changed only by the thread that opens and commits the outputs, before the
// run's other threads start and after they end; the signal handler may run on any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace blobule {

struct output_file {
    FILE* file;       // null once closed, and for a file that a child process writes
    char* target;     // the path replaced, symbolic links resolved
    char* temporary;  // null when the target is written directly
    int32_t slot;     // in the registry; -1 for none
};

// From now on a fatal failure or one of the signals removes the live temporaries; a signal
// then ends the process as it would have without the handler. Signals that are ignored stay
// ignored. A standard stream whose descriptor is closed is kept failing, rather than writing
// into the next file opened. Call once, before the first open.
void output_files_guard();

// A new temporary beside target, open for writing; null with errno set if it cannot be made
// (a missing directory, a target that is a directory, ...).
output_file* output_file_open(const char* target);

// The same, but the temporary is left closed and empty for a child process to write through
// output_file_writer_path; its name ends as the target's does, so that a program that picks
// a format from the name picks the same one.
output_file* output_file_reserve(const char* target);
const char* output_file_writer_path(const output_file* f);

// The child process writing f's temporary, or 0 once it has ended (set that before reaping
// it, while its number cannot be reused). A signal or a fatal failure kills and reaps a live
// writer before removing the temporary, which the writer could otherwise create again.
void output_file_writer_set(output_file* f, pid_t writer);

// Holds back the guarded signals on this thread, for changes that a handler must see whole;
// returns the mask to restore.
sigset_t output_files_signals_block();
void output_files_signals_restore(const sigset_t* old);

// Flushes and closes the file; false with errno set (0 when unknown) if any write failed.
bool output_file_close(output_file* f);

// Flushes a stream; false with errno set (0 when unknown) if any write to it has failed.
bool output_stream_flush(FILE* stream);

// Closes the file if open, then renames the temporary over the target; false with errno set,
// the target untouched and the temporary removed, on any failure. Releases f either way.
bool output_file_commit(output_file* f);

// Removes the temporary, leaving the target as it was, and releases f.
void output_file_abandon(output_file* f);

// Whether two paths name one file: the same device and inode where both exist, otherwise the
// same place once symbolic links, "." and ".." are resolved. Two paths to one character
// device (/dev/null) do not count: nothing written there can be broken.
bool output_paths_same(const char* a, const char* b);

}  // namespace blobule

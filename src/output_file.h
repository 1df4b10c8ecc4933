// Output files that replace their target only once complete, and that no end of the process
// but SIGKILL or a power cut inside the commit leaves behind.
//
// An output is first found (output_file_find): its path followed through symbolic links to a
// directory and a name, or to a descriptor written as it stands (a pipe, a device, a file
// named through /dev/fd or /proc/self/fd), or to the standard output. Nothing is made until it
// is opened. Where the file system allows it, a replaced target's data then goes to an unnamed
// file in the target's directory (O_TMPFILE), which gets a name only at commit, through its
// descriptor or /proc. Elsewhere it goes to a hidden temporary beside the target,
// ".<name>.XXXXXX<extension>". Each output holds a slot of the end guard (end_guard.h), so that
// a signal or a fatal failure stops its encoder and removes its hidden name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace blobule {

enum class output_kind : int32_t {
    replaced,         // written apart, then renamed over the target at commit
    direct,           // written as it stands: a pipe, a device, a descriptor named by /proc
    standard_output,  // written through the standard output, which then carries nothing else
};

// How a replaced output took its target's place at commit.
enum class output_placement : int32_t {
    none,
    created,      // under a name that was free
    exchanged,    // swapped with the old file, which the hidden name keeps until the end
    overwritten,  // renamed over the old file, which is gone
};

struct output_file {
    output_kind kind;
    FILE* file;                // for writing once open; null while a child process writes fd
    int fd;                    // the data's descriptor, or -1 before open
    int dir_fd;                // replaced: the target's directory (O_PATH), for every name below
    std::string dir;           // replaced: that directory as the path named it, for the messages
    std::string name;          // replaced: the target's name in it
    std::string hidden;        // replaced: the temporary's name (made at open, or at commit)
    std::string hidden_drawn;  // replaced, unnamed: the hidden name to try first at commit
    bool present;              // replaced: the target was there when checked for the commit
    int old_fd;                // replaced: that target, held open through the commit, or -1
    bool unnamed;              // replaced: the data is an O_TMPFILE file
    bool existed;              // the target existed when found
    struct stat target;        // the target when it existed, else the directory
    bool harmless;             // a device that loses nothing written to it, such as /dev/null
    int error;                 // the first write that failed, 0 while none has
    std::string reason;        // what error's text leaves out, when more is known
    output_placement placement;
    int32_t slot;  // of the end guard, or -1
    // Replaced, set before the commit: a target that is there at commit is kept, and the commit
    // fails with EEXIST, so that the caller can take another name without a window between a
    // look and the write.
    bool exclusive;
};

// From now on every signal that would end the process, and a fatal failure, run the cleanup
// first (end_guard_install). A closed standard descriptor is held by /dev/null open for
// reading, so that writes to it keep failing rather than going into the next file opened.
// Call once, before the first output is found.
void output_files_guard();

// Where path leads, with nothing made yet; null, with the reason in why, when it cannot be
// written: a missing or unwritable directory, a directory, a name too long for the file system
// with its temporary, a file that may not be written or replaced, the standard error.
output_file* output_file_find(const char* path, std::string* why);

// Whether two outputs, as found, would reach one file by what they open: the same file, or the
// same name in the same directory for a file not yet there, or both the standard output. A
// device that loses nothing never counts.
bool output_files_same(const output_file* a, const output_file* b);

// Makes the file that takes f's data. For a child process writing it through the descriptor
// output_file_child_fd, file stays null. False, with the reason in why, when it cannot be made.
bool output_file_open(output_file* f, bool by_child, std::string* why);

// The descriptor a child process writes f through, and the path under which it reopens that
// descriptor once it is its descriptor number child_fd.
int output_file_child_fd(const output_file* f);
std::string output_file_child_path(const output_file* f, int child_fd);

// The child process group writing f, or 0 once it has ended (set that before reaping it, while
// its number cannot be reused). The cleanup kills that group and reaps its leader first.
void output_file_writer_set(output_file* f, pid_t writer);

// Writes to f; after a failure nothing more is written and f->error says why.
bool output_file_write(output_file* f, const void* data, size_t size);
bool output_file_printf(output_file* f, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool output_file_flush(output_file* f);

// Marks f failed, for error, when what writes it by other means has failed; false.
bool output_file_fail(output_file* f, int error);

// Every output complete or none replaced. Each is flushed, synced and given its target's owner,
// mode and extended attributes; then, with the signals held, every target is checked again and
// each output put in its place: a new target linked or renamed under its name, an existing one
// swapped with it (renameat2 RENAME_EXCHANGE), the old file kept under the hidden name until
// every output is in place, then removed, and the directories synced. If one cannot be put in
// place, those before it are put back as they were, which only a file system that cannot swap
// two names keeps from happening. The signal mask is given back as it was found; a program that
// ends once its outputs are in place makes the two steps apart and holds the signals itself
// (output_commit.h). False, with *failed the output at fault, errno and, if asked, *why the
// reason, when any of it failed; the outputs are released either way.
bool output_files_commit(output_file* const* files, size_t files_nb, size_t* failed,
                         std::string* why = nullptr);

// f complete and put in its directory alone, under the first of name_of(1) ... name_of(names_nb)
// that no file has when it takes it, never replacing one: for an output whose data cannot be
// made again under another name, such as a video. *placed is the name taken; f is released
// either way. False, with errno and *why, when f could not be completed or placed, or every
// name was taken. A replaced output only.
bool output_file_place_free(output_file* f, const std::function<std::string(int32_t)>& name_of,
                            int32_t names_nb, std::string* placed, std::string* why);

// Puts what f holds so far in its target's place now, alone, as a commit would, and leaves f
// empty for the next time: a file that replaces its target several times during a run, each
// time complete. The signals are held only while f takes its place. False, with f->error set,
// when any of it failed: the target is then the last one put in place, and f is failed as after
// a failed write. A replaced output only.
bool output_file_checkpoint(output_file* f);

// Removes whatever f made, leaving its target as it was, and releases f.
void output_file_abandon(output_file* f);

// Flushes a stream; false with errno set (0 when unknown) if any write to it has failed.
bool output_stream_flush(FILE* stream);

}  // namespace blobule

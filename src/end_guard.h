// The end of the process, guarded: whatever ends it on a signal or a fatal failure first stops
// the encoders that write its outputs and removes the names its outputs hold.
//
// Every signal whose default action ends the process has one handler. The first such signal or
// fatal failure, on whichever thread, claims the end of the process: the cleanup kills each
// registered writer's process group and removes each registered name, once, and the process
// then ends as that signal would have ended it. A fault goes on to whatever handled it before.
//
// The registry is a fixed set of slots, changed only by the thread that opens and commits the
// outputs, with the ending signals held on it: slots are taken and named before the run's other
// threads start and after they end, and during the run only given up (a failed video's) or, for
// an output put in place as it goes (a checkpoint), named anew. The cleanup may run on any
// thread, and reads each slot through atomics; a name it finds already removed costs it
// nothing.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

namespace blobule {

// From now on every ending signal and a fatal failure run the cleanup first. Signals ignored
// at the start stay ignored; SIGXFSZ is ignored, so that a write past the file size limit
// fails with EFBIG and is reported as a write error. Call once, before any slot is taken.
void end_guard_install();

// Holds the ending signals on this thread; the mask to put back.
sigset_t end_guard_hold();
void end_guard_release(const sigset_t* old);

// A slot for names in the directory dir_fd, or -1 when every slot is taken.
int32_t end_guard_slot_take(int dir_fd);

// The name the cleanup is to remove from the slot's directory; null for none.
void end_guard_slot_name(int32_t slot, const char* name);
bool end_guard_slot_named(int32_t slot);

// The child process group writing the slot's file, or 0 once it has ended (set that before
// reaping it, while its number cannot be reused). The cleanup kills that group and reaps its
// leader first.
void end_guard_slot_writer(int32_t slot, pid_t writer);

void end_guard_slot_free(int32_t slot);

// Whether a line is kept up to date on stderr (a progress line), which the end then clears.
void end_guard_line_shown(bool shown);

}  // namespace blobule

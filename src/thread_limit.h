// Why the machine refused a thread: its limits on memory maps, address space and threads, read
// from /proc, /sys and the process's resource limits when a thread could not be started.
#pragma once

#include <cstddef>
#include <string>

namespace blobule {

// Which of the machine's limits a thread whose stack takes stack_bytes ran into, in words: the
// memory maps or the address space that a thread's stack takes, or a limit on threads that is
// (nearly) reached; "" when none is.
std::string thread_limit_reached(size_t stack_bytes);

}  // namespace blobule

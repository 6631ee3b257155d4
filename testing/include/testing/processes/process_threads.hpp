#pragma once

// Tests that fork and run ordinary code in the child need a process without other threads: a
// thread holding an allocator lock at the fork leaves the child stuck on it. Tests of a polling
// thread need to see whether it sleeps.

#include <sys/types.h>

#include <cstddef>

namespace quorvan::testing {

// The threads of this process now (from /proc/self/task); 0 when they cannot be counted.
std::size_t thread_count();

// Whether the thread `tid` of this process is asleep now (blocked in a wait, not running nor ready
// to run); false when its state cannot be read. Looked at through a span in which no other thread
// touches what it runs, this tells a thread that blocks in a wait of its own from one that only
// loses a race for a lock now and then, which its switch counts do not.
bool thread_asleep(pid_t tid);

}  // namespace quorvan::testing

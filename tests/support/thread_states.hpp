#pragma once

#include <sys/types.h>

#include <vector>

namespace mp::test {

// The state letter of each thread of process `pid` as /proc shows it ('R', 'S', 'D', 'T', ...),
// in no particular order; empty when the process is gone.
std::vector<char> thread_states(pid_t pid);

// Whether every thread of `pid` has stopped (SIGSTOP): kill() returns before the threads
// actually stop, and one in the middle of a system call finishes that call first.
bool all_threads_stopped(pid_t pid);

}  // namespace mp::test

#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mp::test {

struct ThreadState {
  char state = '?';   // as /proc shows it: 'R', 'S', 'D', 'T', ...
  std::string wchan;  // the kernel function a sleeping thread waits in ("0" when running)
};

// Each thread of process `pid`, in no particular order; empty when the process is gone.
std::vector<ThreadState> thread_states(pid_t pid);

// Whether every thread of `pid` has stopped (SIGSTOP): kill() returns before the threads
// actually stop, and one in the middle of a system call finishes that call first.
bool all_threads_stopped(pid_t pid);

}  // namespace mp::test

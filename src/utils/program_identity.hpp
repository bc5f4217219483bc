#pragma once

#include <sys/types.h>

namespace mp {

// Whether the live process `pid` may be running this same program, judged by its executable
// (a process id alone may have been reused by anything since it was written down). A copy
// whose file an upgrade has replaced on disk still counts. Where the executable cannot be
// read, the command name decides; what cannot be told apart counts too, so that callers keep
// what may still be in use. A process that is gone, a zombie, a kernel thread or another
// program does not count.
bool may_run_this_program(pid_t pid);

}  // namespace mp

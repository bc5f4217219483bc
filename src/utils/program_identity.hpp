#pragma once

#include <sys/types.h>

#include <filesystem>

namespace mp {

// Whether the live process `pid` runs this program, whatever its file is called and wherever
// it lies (a process id alone may have been reused by anything since it was written down).
//
// Every build of this program carries an identity note in its ELF notes, and the kernel keeps
// the file a process runs readable through /proc/<pid>/exe, also once it has been removed or
// replaced on disk. So a copy at another path or under another name counts, and so does a
// running copy whose file an upgrade has replaced, while another program never does, whatever
// its name. A build from before the note counts when it runs from our own path. Where the
// executable cannot be read (a process out of our reach), the command name decides; what
// cannot be told apart counts too, so that callers keep what may still be in use. A process
// that is gone, a zombie or a kernel thread does not count, nor a number that now names a
// thread of some process rather than a process.
bool may_run_this_program(pid_t pid);

// Whether the executable at `path` carries this program's identity note; false for a file
// that cannot be read or is no executable of this machine's kind.
bool carries_program_identity(const std::filesystem::path& path);

}  // namespace mp

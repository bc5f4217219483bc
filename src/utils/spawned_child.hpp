#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mp {

// One started command, owned until it is reaped: the destructor of a child not yet reaped kills
// its process group and reaps it, so no way out of the caller leaves a command running. Move-only.
//
// A command never outlives the daemon, however the daemon ends (a kill -9 included): the child
// asks the kernel for SIGKILL when its parent goes. The kernel ties that to the THREAD that
// started the child, not to the process, so the thread that calls spawn() must not end before
// the child is reaped: run_command blocks its thread until then.
//
// The child leads a process group of its own, has standard input from /dev/null, standard
// output and error on the given descriptors, no other descriptor, every signal at its default
// and none blocked. What it starts in turn is not tied to the daemon's life: its group is ended
// by a time limit or the daemon's stop, not by the daemon's death.
class SpawnedChild {
 public:
  // Starts argv[0], looked up on PATH as posix_spawnp does (a file without "#!" is not handed to
  // a shell). The error is the errno of what failed: the start itself, or the exec in the child.
  static std::expected<SpawnedChild, int> spawn(const std::vector<std::string>& argv, int stdout_fd,
                                                int stderr_fd);

  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&&) = delete;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  ~SpawnedChild();

  // The child's id, which is also its process group's.
  pid_t pid() const { return pid_; }
  // Waits for the child's end and returns its wait status; once only. None when the status
  // cannot be had (the kernel reaped the child itself, SIGCHLD being ignored).
  std::optional<int> reap();

 private:
  explicit SpawnedChild(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
};

}  // namespace mp

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <set>

namespace mp {

// The commands of one set of blocking lanes that are running now, so that the daemon's stop
// can end them instead of waiting out their time limits. Each command leads a process group of
// its own, entered here by its id.
//
// No signal ever reaches a stranger, and no command escapes the stop:
//   - the runner enters its child after the spawn and leaves it before reaping it, and the stop
//     kills only what is entered, under the same lock: the child is unreaped all the while, so
//     its id (and its group's) cannot have been reused;
//   - a child spawned after the stop went by is refused when it is entered, and the runner kills
//     its group itself; so is every later one.
class RunningCommands {
 public:
  RunningCommands() = default;
  RunningCommands(const RunningCommands&) = delete;
  RunningCommands& operator=(const RunningCommands&) = delete;

  // Enters the command whose child leads `group`; false once the stop has come, and the caller
  // must then end the group itself.
  [[nodiscard]] bool enter(pid_t group);
  // Takes it out again, before the child is reaped. True when the stop came while it was
  // entered (its group was then killed).
  bool leave(pid_t group);

  // Kills (SIGKILL) the group of every command entered and not yet left, and refuses every
  // command entered from now on. Returns how many groups it killed.
  std::size_t stop_all();
  // Whether stop_all() has been called: a command that failed from then on may have been ended
  // by it, and its output is no reading of the system.
  bool stopped() const;

  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::set<pid_t> groups_;
};

}  // namespace mp

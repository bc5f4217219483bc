#include "utils/running_commands.hpp"

#include <signal.h>

namespace mp {

bool RunningCommands::enter(pid_t group) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  groups_.insert(group);
  return true;
}

bool RunningCommands::leave(pid_t group) {
  std::lock_guard lock(mutex_);
  groups_.erase(group);
  return stopped_;
}

std::size_t RunningCommands::stop_all() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  for (const pid_t group : groups_) ::kill(-group, SIGKILL);
  return groups_.size();
}

bool RunningCommands::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t RunningCommands::running() const {
  std::lock_guard lock(mutex_);
  return groups_.size();
}

}  // namespace mp

#pragma once

#include <sys/types.h>

#include <vector>

namespace mp::test {

// The processes of process group `group` that have not ended, read from /proc: a zombie
// waiting to be reaped counts as ended.
std::vector<pid_t> live_group_members(pid_t group);

// Kills what is left of the groups a test recorded, so that a failing run leaves nothing
// running. A group with no live member is left alone (its id may belong to a stranger by then).
class GroupReaper {
 public:
  GroupReaper() = default;
  ~GroupReaper();
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;

  void watch(pid_t group) { groups_.push_back(group); }

 private:
  std::vector<pid_t> groups_;
};

}  // namespace mp::test

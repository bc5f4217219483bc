/*
 * Finds which members of a process group are still running by scanning /proc. GroupReaper kills
 * the groups a test recorded when the reaper is destroyed, but only those that still have a live
 * member.
 */
#include "support/process_groups.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "utils/files.hpp"
#include "utils/text.hpp"

namespace mp::test {

std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only the purely numeric entries under /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file_bytes(entry.path() / "stat");
    if (!stat) continue;
    // After the command name in parentheses: state, parent, group, ...
    const auto after_name = stat->rfind(") ");
    // rfind finds the last ") ", so a command name that itself contains ") " cannot shift the
    // fields that follow it.
    if (after_name == std::string::npos) continue;
    const auto fields = split_whitespace(std::string_view(*stat).substr(after_name + 2));
    if (fields.size() < 3) continue;
    if (fields[0] == "Z" || fields[0] == "X") continue;
    // The third field after the name is the process group; for example "S 1 4242 ..." gives group
    // 4242.
    if (std::atoi(std::string(fields[2]).c_str()) == group) {
      members.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
  }
  return members;
}

GroupReaper::~GroupReaper() {
  for (const pid_t group : groups_) {
    // A negative pid sends the signal to every process in the group.
    if (group > 0 && !live_group_members(group).empty()) ::kill(-group, SIGKILL);
  }
}

}  // namespace mp::test

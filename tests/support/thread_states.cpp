#include "support/thread_states.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace mp::test {

std::vector<char> thread_states(pid_t pid) {
  std::vector<char> states;
  std::error_code error;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    const auto name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size()) {
      states.push_back(line[name_end + 2]);
    }
  }
  return states;
}

bool all_threads_stopped(pid_t pid) {
  const auto states = thread_states(pid);
  return !states.empty() &&
         std::all_of(states.begin(), states.end(), [](char state) { return state == 'T'; });
}

}  // namespace mp::test

#include "support/thread_states.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

namespace mp::test {

std::vector<ThreadState> thread_states(pid_t pid) {
  std::vector<ThreadState> states;
  // With an error_code, a vanished or unreadable /proc entry yields no tasks instead of throwing,
  // so the result is simply empty.
  std::error_code error;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    const auto name_end = line.rfind(')');
    // Searches from the right because the name may contain ')'. For "12 (a b) T 1" the last ')' is
    // followed by a space and then 'T'. Lines too short to reach that far are skipped.
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;
    ThreadState thread{.state = line[name_end + 2], .wchan = {}};
    std::ifstream wchan(task.path() / "wchan");
    std::getline(wchan, thread.wchan);
    states.push_back(std::move(thread));
  }
  return states;
}

bool all_threads_stopped(pid_t pid) {
  const auto states = thread_states(pid);
  // An empty list, such as a process that is gone, counts as not stopped.
  return !states.empty() &&
         std::all_of(states.begin(), states.end(),
                     [](const ThreadState& thread) { return thread.state == 'T'; });
}

}  // namespace mp::test

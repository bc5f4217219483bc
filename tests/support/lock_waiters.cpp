#include "support/lock_waiters.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace mp::testing {
namespace {

// The address the task of this directory waits on in a futex call; none while it is elsewhere
// (a task held up inside a futex call that wakes others is not waiting).
std::optional<std::uintptr_t> futex_waited_on(const std::filesystem::path& task) {
  std::ifstream file(task / "syscall");
  long number = -1;
  std::string address;
  std::string operation;
  // "<number> <arg1> <arg2> ..." with the arguments in hexadecimal; a thread that is running
  // shows "running" and fails the number.
  if (!(file >> number >> address >> operation) || number != SYS_futex) return std::nullopt;
  const auto command = std::stoul(operation, nullptr, 16) & FUTEX_CMD_MASK;
  if (command != FUTEX_WAIT && command != FUTEX_WAIT_BITSET) return std::nullopt;
  return std::stoull(address, nullptr, 16);
}

}  // namespace

int threads_waiting_on(const std::mutex& mutex) {
  const auto address = reinterpret_cast<std::uintptr_t>(&mutex);
  int waiting = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    if (futex_waited_on(task.path()) == address) ++waiting;
  }
  return waiting;
}

bool thread_waits_on_a_lock(pid_t tid) {
  return futex_waited_on(std::filesystem::path("/proc/self/task") / std::to_string(tid))
      .has_value();
}

}  // namespace mp::testing

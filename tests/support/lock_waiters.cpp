#include "support/lock_waiters.hpp"

#include <sys/syscall.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace mp::testing {

int threads_waiting_on(const std::mutex& mutex) {
  const auto address = reinterpret_cast<std::uintptr_t>(&mutex);
  int waiting = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream file(task.path() / "syscall");
    long number = -1;
    std::string first_argument;
    // "<number> <arg1> <arg2> ..." with the arguments in hexadecimal; a thread that is running
    // shows "running" and fails the number.
    if (!(file >> number >> first_argument) || number != SYS_futex) continue;
    if (std::stoull(first_argument, nullptr, 16) == address) ++waiting;
  }
  return waiting;
}

}  // namespace mp::testing

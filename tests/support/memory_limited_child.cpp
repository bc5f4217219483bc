/*
 * Reads the caller's address space size, forks, and caps the child's RLIMIT_AS at that size plus
 * the allowance before it runs the work; the parent waits and turns a death by signal into a
 * shell-style code.
 */
#include "support/memory_limited_child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <string>

namespace mp::test {
namespace {

std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      // VmSize is in KiB, so "VmSize: 2048 kB" gives 2097152 bytes; with no such line the limit is
      // the allowance alone.
      return kib * 1024;
    }
  }
  return 0;
}

}  // namespace

int run_with_memory_allowance(std::uint64_t allowance, const std::function<int()>& work) {
  const rlim_t limit = address_space_bytes() + allowance;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(kChildNoLimit);
    try {
      ::_exit(work());
    } catch (const std::bad_alloc&) {
      ::_exit(kChildOutOfMemory);
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace mp::test

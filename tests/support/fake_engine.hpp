#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "utils/error.hpp"

namespace mp::test {

// A long-sleeping process whose command line reads `program_name args...`, as another traffic
// engine's would (/usr/bin/python3 runs it; its first argument is what the process table shows).
// Killed and reaped on destruction.
class FakeEngine {
 public:
  static Result<FakeEngine> start(const std::string& program_name,
                                  const std::vector<std::string>& args);
  FakeEngine(FakeEngine&& other) noexcept;
  FakeEngine& operator=(FakeEngine&&) = delete;
  FakeEngine(const FakeEngine&) = delete;
  ~FakeEngine();

  pid_t pid() const { return pid_; }

 private:
  explicit FakeEngine(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace mp::test

#pragma once

#include <chrono>
#include <cstdint>

namespace mp {

// The wall clock as a seam: stores and cycles take it so tests can set the time
// (tests/support/manual_clock.hpp).
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace mp

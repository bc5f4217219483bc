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
  // Milliseconds of a clock that never goes back nor jumps, from an arbitrary start: how long
  // something has lasted while the wall clock may be stepped.
  virtual std::int64_t steady_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The clock's milliseconds as the unsigned times that files, replies and events carry; a clock
// set before 1970 reads as 0.
inline std::uint64_t epoch_ms(const Clock& clock) {
  const std::int64_t now = clock.now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace mp

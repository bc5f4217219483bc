#pragma once

#include <cstdint>

#include "utils/clock.hpp"

namespace mp::test {

// A clock that reads what the test set. Its monotonic reading moves only when the test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t ms = 0) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_; }
  std::int64_t steady_ms() const override { return steady_ms_; }
  void set(std::int64_t ms) { ms_ = ms; }
  void advance(std::int64_t ms) { ms_ += ms; }
  void set_steady(std::int64_t ms) { steady_ms_ = ms; }

 private:
  std::int64_t ms_;
  std::int64_t steady_ms_ = 0;
};

}  // namespace mp::test

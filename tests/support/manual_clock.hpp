#pragma once

#include <cstdint>

#include "utils/clock.hpp"

namespace mp::test {

// A clock that reads what the test set.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t ms = 0) : ms_(ms) {}
  std::int64_t now_ms() const override { return ms_; }
  void set(std::int64_t ms) { ms_ = ms; }
  void advance(std::int64_t ms) { ms_ += ms; }

 private:
  std::int64_t ms_;
};

}  // namespace mp::test

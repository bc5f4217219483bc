#pragma once

#include <chrono>
#include <cstdint>

namespace mp {

// The longest period a timer is given. Asio timers count nanoseconds in 64 bits: a period of
// 2^64-1 seconds cannot be represented, and even 300 years overflows "now + period". A
// century never elapses in practice, so a longer setting simply means "not in this run".
inline constexpr std::chrono::seconds kMaxTimerPeriod{100LL * 365 * 24 * 3600};

inline std::chrono::seconds timer_period_from_seconds(std::uint64_t seconds) {
  const auto max = static_cast<std::uint64_t>(kMaxTimerPeriod.count());
  return std::chrono::seconds(static_cast<std::int64_t>(seconds < max ? seconds : max));
}

}  // namespace mp

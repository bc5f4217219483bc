#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/local_time.hpp"
#include "utils/mac.hpp"

namespace mp {

// One scheduled WAN rate limit of a device. Its window is the inclusive range of minutes from
// start to end; an end before the start runs past midnight.
struct ScheduledLimit {
  std::string id;  // UUID text, kept exactly as read or generated
  MacAddress mac{};
  std::uint8_t start_hour = 0;
  std::uint8_t start_min = 0;
  std::uint8_t end_hour = 0;
  std::uint8_t end_min = 0;
  std::uint8_t days = 0;                // bit 0 Monday ... bit 6 Sunday; bit 7 ignored
  std::uint64_t wan_rx_rate_limit = 0;  // bytes per second, 0 = none
  std::uint64_t wan_tx_rate_limit = 0;
  friend bool operator==(const ScheduledLimit&, const ScheduledLimit&) = default;
};

struct WanRateLimits {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  friend bool operator==(const WanRateLimits&, const WanRateLimits&) = default;
};

// Whether `rule` applies to `mac` at the local time `now`. The weekday tested is always today's,
// also in the after-midnight part of a window that began the evening before.
bool is_scheduled_limit_active(const ScheduledLimit& rule, const MacAddress& mac,
                               const LocalDateTime& now);

// The limits in force for `mac` at `now` (the traffic cycle passes the local time of its tick):
// none when no rule is active, else per direction the smallest non-zero limit of the active
// rules, 0 when all of them are 0.
std::optional<WanRateLimits> effective_scheduled_limit(std::span<const ScheduledLimit> rules,
                                                       const MacAddress& mac,
                                                       const LocalDateTime& now);

}  // namespace mp

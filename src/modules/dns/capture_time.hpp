#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "modules/dns/dns_record.hpp"

namespace mp {

// The Unix-epoch instant of monotonic zero, in nanoseconds: the realtime clock minus the
// monotonic clock, both read now. Read at every use rather than once at start-up, so a clock
// that is set or stepped after boot is followed.
std::int64_t read_monotonic_epoch_ns();

// The record's capture time in nanoseconds since the Unix epoch: the time its file gave, else
// its monotonic time plus `monotonic_epoch_ns`, held within 0 and the u64 maximum.
std::uint64_t record_wall_ns(const DnsQueryRecord& record, std::int64_t monotonic_epoch_ns);

// Sorts records in the order they were captured: those loaded from the file (an earlier run's)
// before this run's, each of the two by the monotonic clock. The times shown cannot serve: a
// loaded record shows the time its file gave and this run's the clock as it reads now, so a
// clock set either way after the load would move one kind against the other.
struct CaptureOrder {
  bool this_run = false;
  std::int64_t timestamp = 0;
  auto operator<=>(const CaptureOrder&) const = default;
};
CaptureOrder capture_order(const DnsQueryRecord& record);

// The monotonic time of a wall-clock instant, for records read from the file.
std::int64_t monotonic_from_wall_ns(std::uint64_t wall_ns, std::int64_t monotonic_epoch_ns);

// "YYYY-MM-DD HH:MM:SS.mmm" in the local time zone (milliseconds truncated), or nothing when
// the calendar cannot represent the instant.
std::optional<std::string> format_local_ms(std::uint64_t unix_ms);

}  // namespace mp

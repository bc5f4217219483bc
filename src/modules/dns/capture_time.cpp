/*
 * Converts between the monotonic clock that stamps this run's records and wall-clock time. The
 * offset is realtime minus monotonic. A record's shown time is its stored wall time, else its
 * timestamp shifted by that offset, and the reverse shift serves records loaded from the file.
 * Sums go through __int128 and are clamped to the target type.
 */
#include "modules/dns/capture_time.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace mp {
namespace {

constexpr std::int64_t kClockNanosPerSecond = 1'000'000'000;

std::int64_t read_clock_ns(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  // E.g. 5 s and 250 ns gives 5,000,000,250.
  return static_cast<std::int64_t>(now.tv_sec) * kClockNanosPerSecond + now.tv_nsec;
}

}  // namespace

std::int64_t read_monotonic_epoch_ns() {
  return read_clock_ns(CLOCK_REALTIME) - read_clock_ns(CLOCK_MONOTONIC);
}

std::uint64_t record_wall_ns(const DnsQueryRecord& record, std::int64_t monotonic_epoch_ns) {
  if (record.stored_wall_ns) return *record.stored_wall_ns;
  // The wide type keeps timestamp plus offset from overflowing; a negative result clamps to 0.
  const __int128 wall = static_cast<__int128>(record.timestamp) + monotonic_epoch_ns;
  if (wall < 0) return 0;
  if (wall > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(wall);
}

CaptureOrder capture_order(const DnsQueryRecord& record) {
  // false sorts before true, so loaded records precede this run's, each group by timestamp.
  return CaptureOrder{.this_run = !record.stored_wall_ns, .timestamp = record.timestamp};
}

std::int64_t monotonic_from_wall_ns(std::uint64_t wall_ns, std::int64_t monotonic_epoch_ns) {
  // A wall time up to the u64 maximum minus the offset can leave the int64 range, hence the clamp.
  const __int128 monotonic = static_cast<__int128>(wall_ns) - monotonic_epoch_ns;
  if (monotonic > std::numeric_limits<std::int64_t>::max()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (monotonic < std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(monotonic);
}

std::optional<std::string> format_local_ms(std::uint64_t unix_ms) {
  // Whole seconds go to localtime_r and the remainder prints as milliseconds; e.g. 1234 gives
  // second 1 and ".234".
  const std::uint64_t seconds = unix_ms / 1000;
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
    return std::nullopt;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}",
                     static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ms % 1000);
}

}  // namespace mp

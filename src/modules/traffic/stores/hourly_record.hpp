#pragma once

#include <array>
#include <cstdint>

#include "utils/lan_wan_counters.hpp"

namespace mp {

// The six figures of one rate over a closed hour, in their order in a record.
struct RateSummary {
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
  std::uint64_t min = 0;
  std::uint64_t p90 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t p99 = 0;

  bool operator==(const RateSummary&) const = default;
};

// One closed hour of one device: 32 u64 words on disk, in the order of the fields here.
// Rates in bytes per second, byte counts are the bytes moved in the hour, times in ms since the
// Unix epoch. A record with ts_end_ms 0 is not in use.
struct HourlyRecord {
  std::uint64_t ts_start_ms = 0;
  std::uint64_t ts_end_ms = 0;
  RateSummary wan_rx_rate;
  RateSummary wan_tx_rate;
  std::uint64_t wan_rx_bytes = 0;
  std::uint64_t wan_tx_bytes = 0;
  RateSummary lan_rx_rate;
  RateSummary lan_tx_rate;
  std::uint64_t lan_rx_bytes = 0;
  std::uint64_t lan_tx_bytes = 0;
  std::uint64_t last_online_ts = 0;
  // a.b.c.d as (a << 24) + (b << 16) + (c << 8) + d; 0 for none.
  std::uint64_t ipv4 = 0;

  bool operator==(const HourlyRecord&) const = default;
};

inline constexpr std::size_t kHourlyRecordWords = 32;
using HourlyRecordWords = std::array<std::uint64_t, kHourlyRecordWords>;

// The 32 words in slot order, and back.
HourlyRecordWords to_words(const HourlyRecord& record);
HourlyRecord hourly_record_from_words(const HourlyRecordWords& words);

// A range-query row: words 0 to 30 of a record (everything but the IPv4 address).
using RingRow = std::array<std::uint64_t, kHourlyRecordWords - 1>;
RingRow to_ring_row(const HourlyRecord& record);

// The bytes the record's hour moved, direction by direction.
LanWanCounters hour_bytes_of(const HourlyRecord& record);

// The record's IPv4 word from the address bytes a.b.c.d.
std::uint64_t ipv4_record_word(const std::array<std::uint8_t, 4>& address);

}  // namespace mp

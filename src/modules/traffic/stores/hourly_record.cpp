/*
 * Moves an hour's record to and from its 32-word slot layout: times in words 0–1, WAN rate
 * summaries at 2 and 8 with their byte counts at 14–15, LAN summaries at 16 and 22 with bytes at
 * 28–29, then last_online_ts and the IPv4 word. to_words and hourly_record_from_words must keep
 * the same offsets, which ring rows reuse.
 */
#include "modules/traffic/stores/hourly_record.hpp"

namespace mp {
namespace {

// Six consecutive words from `at` in RateSummary field order; get_summary reads them back in that
// same order.
void put_summary(HourlyRecordWords& w, std::size_t at, const RateSummary& s) {
  w[at] = s.avg;
  w[at + 1] = s.max;
  w[at + 2] = s.min;
  w[at + 3] = s.p90;
  w[at + 4] = s.p95;
  w[at + 5] = s.p99;
}

RateSummary get_summary(const HourlyRecordWords& w, std::size_t at) {
  return RateSummary{w[at], w[at + 1], w[at + 2], w[at + 3], w[at + 4], w[at + 5]};
}

}  // namespace

HourlyRecordWords to_words(const HourlyRecord& r) {
  HourlyRecordWords w{};
  w[0] = r.ts_start_ms;
  w[1] = r.ts_end_ms;
  put_summary(w, 2, r.wan_rx_rate);
  put_summary(w, 8, r.wan_tx_rate);
  w[14] = r.wan_rx_bytes;
  w[15] = r.wan_tx_bytes;
  put_summary(w, 16, r.lan_rx_rate);
  put_summary(w, 22, r.lan_tx_rate);
  w[28] = r.lan_rx_bytes;
  w[29] = r.lan_tx_bytes;
  w[30] = r.last_online_ts;
  w[31] = r.ipv4;
  return w;
}

HourlyRecord hourly_record_from_words(const HourlyRecordWords& w) {
  HourlyRecord r;
  r.ts_start_ms = w[0];
  r.ts_end_ms = w[1];
  r.wan_rx_rate = get_summary(w, 2);
  r.wan_tx_rate = get_summary(w, 8);
  r.wan_rx_bytes = w[14];
  r.wan_tx_bytes = w[15];
  r.lan_rx_rate = get_summary(w, 16);
  r.lan_tx_rate = get_summary(w, 22);
  r.lan_rx_bytes = w[28];
  r.lan_tx_bytes = w[29];
  r.last_online_ts = w[30];
  r.ipv4 = w[31];
  return r;
}

// Copies only the first 31 words, so word 31 (the IPv4) is dropped while the slot order stays.
RingRow to_ring_row(const HourlyRecord& record) {
  const auto words = to_words(record);
  RingRow row{};
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = words[i];
  return row;
}

LanWanCounters hour_bytes_of(const HourlyRecord& record) {
  return {.lan_rx = record.lan_rx_bytes,
          .lan_tx = record.lan_tx_bytes,
          .wan_rx = record.wan_rx_bytes,
          .wan_tx = record.wan_tx_bytes};
}

std::uint64_t ipv4_record_word(const std::array<std::uint8_t, 4>& a) {
  return (std::uint64_t{a[0]} << 24) | (std::uint64_t{a[1]} << 16) | (std::uint64_t{a[2]} << 8) |
         std::uint64_t{a[3]};
}

}  // namespace mp

/*
 * Serves the usage increments request: byte counts and rate summaries per hour or per day over a
 * time window, for one device or all devices merged. Closed hours come from the long-term store's
 * rings, read under the rings lock. The hour in progress is built from each device's accumulator,
 * copied under its lock and finalized outside it. That live hour is then merged into the stored
 * bucket with the same start, or appended. The buckets are sorted by start, one network side is
 * zeroed on request, and hours are optionally folded into days before the totals and the JSON are
 * written.
 */
#include "modules/traffic/api/usage_increments.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "modules/traffic/cycle/tick_periods.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/metric_stats.hpp"
#include "utils/saturating.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Combines the same hour of two devices: averages add, so 10 and 15 give 25, max and the
// percentiles keep the larger, min keeps the smaller.
void merge_device_rate(RateSummary& into, const RateSummary& other) {
  into.avg = saturating_add(into.avg, other.avg);
  into.max = std::max(into.max, other.max);
  into.min = std::min(into.min, other.min);
  into.p90 = std::max(into.p90, other.p90);
  into.p95 = std::max(into.p95, other.p95);
  into.p99 = std::max(into.p99, other.p99);
}

// Folds the live hour into a stored bucket with the same start. Here avg keeps the larger rather
// than summing. A stored min of 0 is taken as unset: min 0 and current 7 give 7, while 5 and 7
// give 5.
void merge_current_rate(RateSummary& into, const RateSummary& current) {
  into.avg = std::max(into.avg, current.avg);
  into.max = std::max(into.max, current.max);
  into.min = into.min == 0 ? current.min : std::min(into.min, current.min);
  into.p90 = std::max(into.p90, current.p90);
  into.p95 = std::max(into.p95, current.p95);
  into.p99 = std::max(into.p99, current.p99);
}

// The running figures of one rate over the hours of a day.
struct DayRate {
  // avg and the percentiles are summed so mean can divide by the hour count; max and min hold the
  // extremes directly.
  std::uint64_t avg_sum = 0, max = 0, min = 0, p90_sum = 0, p95_sum = 0, p99_sum = 0;

  // first seeds max and min from the first hour; otherwise min would stay at its initial 0.
  void add(const RateSummary& hour, bool first) {
    avg_sum = saturating_add(avg_sum, hour.avg);
    max = first ? hour.max : std::max(max, hour.max);
    min = first ? hour.min : std::min(min, hour.min);
    p90_sum = saturating_add(p90_sum, hour.p90);
    p95_sum = saturating_add(p95_sum, hour.p95);
    p99_sum = saturating_add(p99_sum, hour.p99);
  }
  // n must be nonzero, which daily_increments keeps by calling this only for days with at least
  // one hour. Division truncates: a sum of 7 over 2 hours gives 3.
  RateSummary mean(std::uint64_t n) const {
    return {avg_sum / n, max, min, p90_sum / n, p95_sum / n, p99_sum / n};
  }
};

// Every key is written with a leading comma, so this must follow an existing key; prefix w_rx
// yields w_rx_avg through w_rx_p99.
void append_rate(std::string& out, const char* prefix, const RateSummary& r) {
  fmt::format_to(std::back_inserter(out),
                 R"(,"{0}_avg":{1},"{0}_max":{2},"{0}_min":{3},"{0}_p90":{4},"{0}_p95":{5},)"
                 R"("{0}_p99":{6})",
                 prefix, r.avg, r.max, r.min, r.p90, r.p95, r.p99);
}

// A record with ts_end_ms 0 is skipped. Membership goes by start alone in [start_ms, end_ms), so
// an hour starting before start_ms is excluded even if it overlaps the window.
bool in_window(const HourlyRecord& record, std::uint64_t start_ms, std::uint64_t end_ms) {
  return record.ts_end_ms != 0 && record.ts_start_ms >= start_ms && record.ts_start_ms < end_ms;
}

// The stored hours of the window: one device's records, or every device's merged per hour.
std::vector<UsageIncrement> stored_hours(const LongTermStore& store,
                                         const std::optional<MacAddress>& device,
                                         std::uint64_t start_ms, std::uint64_t end_ms) {
  std::vector<UsageIncrement> hours;
  if (device) {
    {
      std::lock_guard lock(store.rings.mutex);
      const auto it = store.rings.value.find(*device);
      // An unknown MAC yields an empty list, not an error; its slots are copied in slot order and
      // sorted later by the handler.
      if (it == store.rings.value.end()) return hours;
      for (const auto& [key, record] : it->second.slots) {
        if (in_window(record, start_ms, end_ms)) hours.push_back(increment_of(record));
      }
    }
    return hours;
  }
  // Keyed by hour start, the map keeps merged hours unique and ascending. The first device's
  // record opens a bucket, and each later record with the same start is folded in by
  // merge_device_hour.
  std::map<std::uint64_t, UsageIncrement> merged;
  {
    std::lock_guard lock(store.rings.mutex);
    for (const auto& [mac, ring] : store.rings.value) {
      for (const auto& [key, record] : ring.slots) {
        if (!in_window(record, start_ms, end_ms)) continue;
        auto [it, opened] = merged.try_emplace(record.ts_start_ms);
        if (opened) {
          it->second = increment_of(record);
        } else {
          merge_device_hour(it->second, increment_of(record));
        }
      }
    }
  }
  hours.reserve(merged.size());
  for (auto& [start, bucket] : merged) hours.push_back(bucket);
  return hours;
}

// Copies one device's hour in progress into `copy` under the accumulator lock, then finalizes
// it after the lock is released, so the traffic cycle never waits on the percentiles. `copy` is
// reused from device to device: its sample lists keep their buffers, so a copy allocates only
// when a list is longer than any before. False when the device has no accumulator, or one whose
// hour is over by `now_ms` (the tick that closes it has not come yet): that hour is not the
// current one, and its bytes and rates must not be served as if they were.
bool read_finalized_accumulator(const LongTermStore& store, const MacAddress& mac,
                                std::uint64_t now_ms, DeviceStatsAccumulator& copy) {
  {
    std::lock_guard lock(store.accumulators.mutex);
    const auto it = store.accumulators.value.find(mac);
    if (it == store.accumulators.value.end()) return false;
    if (hour_passed(it->second.ts_end_ms, now_ms)) return false;
    copy = it->second;
  }
  finalize_metric_stats_in_place(copy.wan_rx_rate);
  finalize_metric_stats_in_place(copy.wan_tx_rate);
  finalize_metric_stats_in_place(copy.lan_rx_rate);
  finalize_metric_stats_in_place(copy.lan_tx_rate);
  return true;
}

std::optional<UsageIncrement> current_hour(const LongTermStore& store,
                                           const std::optional<MacAddress>& device,
                                           std::uint64_t hour_start, std::uint64_t now_ms) {
  // For all devices, the MACs are collected under the lock and each is looked up again later. A
  // device gone in between is then simply not found and skipped.
  std::vector<MacAddress> macs;
  if (device) {
    macs.push_back(*device);
  } else {
    std::lock_guard lock(store.accumulators.mutex);
    macs.reserve(store.accumulators.value.size());
    for (const auto& [mac, acc] : store.accumulators.value) macs.push_back(mac);
  }
  // One copy is reused across devices so its sample buffers are kept. A single device also goes
  // through the fold, so its rates come out divided by one.
  CurrentHourFold fold;
  DeviceStatsAccumulator copy;
  for (const auto& mac : macs) {
    if (read_finalized_accumulator(store, mac, now_ms, copy)) fold.add(copy);
  }
  // nullopt when no device contributed a current-hour accumulator.
  return fold.bucket(hour_start, now_ms);
}

}  // namespace

// Maps a stored hourly record field by field; the record's own start and end become the bucket's.
UsageIncrement increment_of(const HourlyRecord& record) {
  return UsageIncrement{.start = record.ts_start_ms,
                        .end = record.ts_end_ms,
                        .w_rx = record.wan_rx_rate,
                        .w_tx = record.wan_tx_rate,
                        .w_rx_b = record.wan_rx_bytes,
                        .w_tx_b = record.wan_tx_bytes,
                        .l_rx = record.lan_rx_rate,
                        .l_tx = record.lan_tx_rate,
                        .l_rx_b = record.lan_rx_bytes,
                        .l_tx_b = record.lan_tx_bytes};
}

// Rates go through merge_device_rate; bytes add with saturation, so an overflowing sum stays at
// the uint64 maximum.
void merge_device_hour(UsageIncrement& bucket, const UsageIncrement& other) {
  merge_device_rate(bucket.w_rx, other.w_rx);
  merge_device_rate(bucket.w_tx, other.w_tx);
  merge_device_rate(bucket.l_rx, other.l_rx);
  merge_device_rate(bucket.l_tx, other.l_tx);
  bucket.w_rx_b = saturating_add(bucket.w_rx_b, other.w_rx_b);
  bucket.w_tx_b = saturating_add(bucket.w_tx_b, other.w_tx_b);
  bucket.l_rx_b = saturating_add(bucket.l_rx_b, other.l_rx_b);
  bucket.l_tx_b = saturating_add(bucket.l_tx_b, other.l_tx_b);
}

// Sums avg and the percentiles across devices and keeps the extremes, seeding them from the first
// device. bucket divides the sums by count_, so avg values of 10 and 20 from two devices give 15.
void CurrentHourFold::add(const DeviceStatsAccumulator& finalized) {
  const bool first = count_ == 0;
  const auto fold = [first](RateFold& into, const MetricStats& stats) {
    into.avg_sum = saturating_add(into.avg_sum, stats.avg);
    into.max = first ? stats.max : std::max(into.max, stats.max);
    into.min = first ? stats.min : std::min(into.min, stats.min);
    into.p90_sum = saturating_add(into.p90_sum, stats.p90);
    into.p95_sum = saturating_add(into.p95_sum, stats.p95);
    into.p99_sum = saturating_add(into.p99_sum, stats.p99);
  };
  fold(w_rx_, finalized.wan_rx_rate);
  fold(w_tx_, finalized.wan_tx_rate);
  fold(l_rx_, finalized.lan_rx_rate);
  fold(l_tx_, finalized.lan_tx_rate);
  // Byte counts add across devices with saturation and are not divided.
  bytes_ = saturating_add(bytes_, hour_bytes(finalized));
  ++count_;
}

// The end is the earlier of one kHistoryHourMs after hour_start and now_ms, so a live hour ends at
// now.
std::optional<UsageIncrement> CurrentHourFold::bucket(std::uint64_t hour_start,
                                                      std::uint64_t now_ms) const {
  if (count_ == 0) return std::nullopt;
  const auto mean = [n = count_](const RateFold& f) {
    return RateSummary{f.avg_sum / n, f.max, f.min, f.p90_sum / n, f.p95_sum / n, f.p99_sum / n};
  };
  return UsageIncrement{.start = hour_start,
                        .end = std::min(saturating_add(hour_start, kHistoryHourMs), now_ms),
                        .w_rx = mean(w_rx_),
                        .w_tx = mean(w_tx_),
                        .w_rx_b = bytes_.wan_rx,
                        .w_tx_b = bytes_.wan_tx,
                        .l_rx = mean(l_rx_),
                        .l_tx = mean(l_tx_),
                        .l_rx_b = bytes_.lan_rx,
                        .l_tx_b = bytes_.lan_tx};
}

// Rates go through merge_current_rate; bytes add with saturation as for stored hours.
void merge_current_hour(UsageIncrement& existing, const UsageIncrement& current) {
  merge_current_rate(existing.w_rx, current.w_rx);
  merge_current_rate(existing.w_tx, current.w_tx);
  merge_current_rate(existing.l_rx, current.l_rx);
  merge_current_rate(existing.l_tx, current.l_tx);
  existing.w_rx_b = saturating_add(existing.w_rx_b, current.w_rx_b);
  existing.w_tx_b = saturating_add(existing.w_tx_b, current.w_tx_b);
  existing.l_rx_b = saturating_add(existing.l_rx_b, current.l_rx_b);
  existing.l_tx_b = saturating_add(existing.l_tx_b, current.l_tx_b);
}

// wan zeroes the LAN side, lan zeroes the WAN side; any other value leaves the bucket unchanged.
void keep_network(UsageIncrement& bucket, NetworkType net) {
  if (net == NetworkType::wan) {
    bucket.l_rx = bucket.l_tx = RateSummary{};
    bucket.l_rx_b = bucket.l_tx_b = 0;
  } else if (net == NetworkType::lan) {
    bucket.w_rx = bucket.w_tx = RateSummary{};
    bucket.w_rx_b = bucket.w_tx_b = 0;
  }
}

// Expects hours sorted by start; the map keeps days ascending regardless. Rates are averaged over
// the hours present and bytes are summed per day.
std::vector<UsageIncrement> daily_increments(std::span<const UsageIncrement> hourly,
                                             std::uint64_t start_ms, std::uint64_t end_ms) {
  struct Day {
    std::uint64_t hours = 0;
    DayRate w_rx, w_tx, l_rx, l_tx;
    LanWanCounters bytes;
  };
  std::map<std::uint64_t, Day> days;
  for (const auto& hour : hourly) {
    // Each hour goes to the day its start falls in, aligned down to a multiple of kHistoryDayMs.
    auto& day = days[hour.start - hour.start % kHistoryDayMs];
    const bool first = day.hours == 0;
    day.w_rx.add(hour.w_rx, first);
    day.w_tx.add(hour.w_tx, first);
    day.l_rx.add(hour.l_rx, first);
    day.l_tx.add(hour.l_tx, first);
    day.bytes = saturating_add(day.bytes, LanWanCounters{.lan_rx = hour.l_rx_b,
                                                         .lan_tx = hour.l_tx_b,
                                                         .wan_rx = hour.w_rx_b,
                                                         .wan_tx = hour.w_tx_b});
    ++day.hours;
  }
  std::vector<UsageIncrement> out;
  out.reserve(days.size());
  for (const auto& [day_start, day] : days) {
    const std::uint64_t day_end = saturating_add(day_start, kHistoryDayMs);
    // A day is kept if it overlaps the window at all. It then reports its full day span as start
    // and end, though only in-window hours fed it.
    if (day_end <= start_ms || day_start >= end_ms) continue;
    out.push_back(UsageIncrement{.start = day_start,
                                 .end = day_end,
                                 .w_rx = day.w_rx.mean(day.hours),
                                 .w_tx = day.w_tx.mean(day.hours),
                                 .w_rx_b = day.bytes.wan_rx,
                                 .w_tx_b = day.bytes.wan_tx,
                                 .l_rx = day.l_rx.mean(day.hours),
                                 .l_tx = day.l_tx.mean(day.hours),
                                 .l_rx_b = day.bytes.lan_rx,
                                 .l_tx_b = day.bytes.lan_tx});
  }
  return out;
}

// Builds the JSON by hand in a fixed key order: strings go through append_json_string, numbers are
// written raw.
std::string serialize_usage_increments(const UsageIncrements& data) {
  std::string out;
  // Reserves about 560 bytes per bucket for the eight rate groups and byte fields.
  out.reserve(256 + data.inc.size() * 560);
  fmt::format_to(std::back_inserter(out),
                 R"({{"status":"success","data":{{"start":{},"end":{},"agg":)", data.start,
                 data.end);
  append_json_string(out, data.agg);
  out += R"(,"mac":)";
  append_json_string(out, data.mac);
  out += R"(,"net":)";
  append_json_string(out, data.net);
  out += R"(,"inc":[)";
  for (std::size_t i = 0; i < data.inc.size(); ++i) {
    const auto& b = data.inc[i];
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"start":{},"end":{})", b.start, b.end);
    append_rate(out, "w_rx", b.w_rx);
    append_rate(out, "w_tx", b.w_tx);
    fmt::format_to(std::back_inserter(out), R"(,"w_rx_b":{},"w_tx_b":{})", b.w_rx_b, b.w_tx_b);
    append_rate(out, "l_rx", b.l_rx);
    append_rate(out, "l_tx", b.l_tx);
    // The doubled closing brace ends the bucket object.
    fmt::format_to(std::back_inserter(out), R"(,"l_rx_b":{},"l_tx_b":{}}})", b.l_rx_b, b.l_tx_b);
  }
  fmt::format_to(std::back_inserter(out),
                 R"(],"t_rx_b":{},"t_tx_b":{},"t_b":{}}},"message":null}})", data.t_rx_b,
                 data.t_tx_b, data.t_b);
  return out;
}

Result<HttpResponse> handle_get_usage_increments(const HttpRequest& request,
                                                 const TrafficContext& traffic) {
  // aggregation defaults to hourly and is compared after lowercasing, so Daily is accepted.
  const std::string agg = query_lowercase(request, "aggregation", "hourly");
  if (agg != "hourly" && agg != "daily") {
    return error_response(400, "Invalid aggregation: must be 'hourly' or 'daily'");
  }
  const std::string net_name = query_lowercase(request, "network_type", "all");
  const auto net = network_type_of(net_name);
  if (!net) return error_response(400, "Invalid network_type: must be 'wan', 'lan', or 'all'");
  const std::uint64_t now = traffic_now_ms(traffic);
  const auto window = history_window(request, now);
  // An empty or reversed window is refused before any store is read.
  if (window.start_ms >= window.end_ms) {
    return error_response(400, "Invalid time range: start_ms must be less than end_ms");
  }
  const auto device = selected_device(request);
  if (!device) return error_response(400, "Invalid MAC: " + device.error().message());
  if (!traffic.long_term_store) return fail("traffic stores are not available");
  const LongTermStore& store = *traffic.long_term_store;

  auto buckets = stored_hours(store, *device, window.start_ms, window.end_ms);
  // hour_start aligns now down to a kHistoryHourMs boundary. The live hour is fetched only when
  // [hour_start, hour_start + kHistoryHourMs) overlaps the window.
  const std::uint64_t hour_start = now - now % kHistoryHourMs;
  if (window.start_ms < hour_start + kHistoryHourMs && window.end_ms > hour_start) {
    if (const auto current = current_hour(store, *device, hour_start, now)) {
      // A stored bucket already starting at hour_start takes the live hour by merge, so that hour
      // appears once.
      const auto same = std::find_if(buckets.begin(), buckets.end(), [&](const UsageIncrement& b) {
        return b.start == hour_start;
      });
      if (same != buckets.end()) {
        merge_current_hour(*same, *current);
      } else {
        buckets.push_back(*current);
      }
    }
  }
  // A single device's slots and an appended live hour may be out of order. The stable sort keeps
  // equal starts in place.
  std::stable_sort(
      buckets.begin(), buckets.end(),
      [](const UsageIncrement& a, const UsageIncrement& b) { return a.start < b.start; });
  // The network filter runs before the daily fold, so day figures carry only the kept side.
  for (auto& bucket : buckets) keep_network(bucket, *net);
  if (agg == "daily") buckets = daily_increments(buckets, window.start_ms, window.end_ms);

  UsageIncrements data;
  data.start = window.start_ms;
  data.end = window.end_ms;
  data.agg = agg;
  // mac echoes the raw query text, or all when absent, rather than the parsed address.
  data.mac = std::string(query_text(request, "mac").value_or("all"));
  data.net = net_name;
  for (const auto& b : buckets) {
    // The zeroed side adds nothing, so summing both sides gives each network type its totals.
    data.t_rx_b = saturating_add(data.t_rx_b, saturating_add(b.w_rx_b, b.l_rx_b));
    data.t_tx_b = saturating_add(data.t_tx_b, saturating_add(b.w_tx_b, b.l_tx_b));
  }
  // t_b adds received and sent totals with saturation.
  data.t_b = saturating_add(data.t_rx_b, data.t_tx_b);
  data.inc = std::move(buckets);
  return json_response(serialize_usage_increments(data));
}

}  // namespace mp

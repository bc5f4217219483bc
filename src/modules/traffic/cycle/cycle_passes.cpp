#include "modules/traffic/cycle/cycle_passes.hpp"

#include <mutex>

#include <fmt/format.h>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "utils/sorted_walk.hpp"

namespace mp {
namespace {

DeviceTraffic traffic_of(const Device& d) {
  return DeviceTraffic{.bytes = d.bytes,
                       .rates = d.rates,
                       .counted = d.counted,
                       .last_online_ts = d.last_online_ts,
                       .ipv4 = d.current_ipv4};
}

// A device away from the table (asleep through a restart) keeps its hour in progress for its
// return within that hour. Once the hour is over it is closed like any device's, ending where
// that hour ends, so that its bytes stay in the hour in which they were counted and the current
// hour never holds them; the device's next hour starts when it is back. The caller holds
// `accumulators`; `devices` and the map are both sorted by MAC.
void close_hours_of_absent_devices(LongTermStore& store, AccumulatorMap& accumulators,
                                   const DeviceList& devices, const std::set<MacAddress>& hidden,
                                   std::uint64_t now, std::vector<ClosedHour>& closed) {
  auto listed = devices.begin();
  for (auto at = accumulators.begin(); at != accumulators.end();) {
    const MacAddress& mac = at->first;
    while (listed != devices.end() && mac_less(listed->first, mac)) ++listed;
    const bool away = (listed == devices.end() || listed->first != mac) && !hidden.contains(mac);
    if (!away || !hour_passed(at->second.ts_end_ms, now)) {
      ++at;
      continue;
    }
    if (!hour_may_close(store, mac, end_of_hour(at->second.ts_end_ms))) {
      // The slot it would take holds that hour or a later one (the clock is behind the
      // history): the hour goes on, looked at again once the clock has passed another hour mark.
      at->second.ts_end_ms = now;
      ++at;
      continue;
    }
    closed.push_back(place_closed_hour(store, mac, close_ended_hour(at->second)));
    at = accumulators.erase(at);
  }
}

}  // namespace

void take_realtime_samples(RealtimeStore& store, const DeviceList& devices, std::uint64_t now) {
  std::vector<std::pair<MacAddress, DeviceTraffic>> traffic;
  traffic.reserve(devices.size());
  for (const auto& [mac, device] : devices) traffic.emplace_back(mac, traffic_of(device));
  store.record_samples(now, traffic);
}

AccumulatorWrites& AccumulatorWrites::operator|=(const AccumulatorWrites& other) {
  hours_closed = hours_closed || other.hours_closed;
  checkpoint = checkpoint || other.checkpoint;
  after_hour = after_hour || other.after_hour;
  return *this;
}

AccumulatorWrites update_accumulators(LongTermStore& store, const DeviceList& devices,
                                      std::uint64_t now, const TickPeriods& due,
                                      const std::set<MacAddress>& hidden) {
  std::vector<ClosedHour> closed;
  std::lock_guard lock(store.accumulators.mutex);
  AccumulatorMap& accumulators = store.accumulators.value;
  // Nothing counted and no hour open: no checkpoint either.
  if (devices.empty() && accumulators.empty()) return {};
  // The devices come sorted by MAC, as the accumulators are: one walk beside the map.
  auto at = accumulators.begin();
  for (const auto& [mac, device] : devices) {
    at = seek_forward(accumulators, at, mac);
    const bool known = at != accumulators.end() && at->first == mac;
    // Closed on the first tick of a later hour, not only on the boundary second: a late or
    // skipped tick must not merge two hours into one record.
    // An hour whose close would take a slot holding a record of the same clock hour or a later
    // one goes on (the clock is behind the history).
    const bool hour_over =
        known && hour_passed(at->second.ts_end_ms, now) && hour_may_close(store, mac, now);
    if (!known) at = accumulators.emplace_hint(at, mac, new_device_stats_accumulator(now));
    DeviceStatsAccumulator& acc = at->second;
    update_device_stats_accumulator(acc, now, traffic_of(device));
    if (!hour_over) continue;
    closed.push_back(place_closed_hour(store, mac, close_accumulator_hour(acc)));
    acc = next_hour_accumulator(acc);
  }
  close_hours_of_absent_devices(store, accumulators, devices, hidden, now, closed);
  AccumulatorWrites writes;
  writes.hours_closed = !closed.empty();
  writes.after_hour = writes.hours_closed || due.hour_changed;
  writes.checkpoint = writes.after_hour || due.checkpoint_due;
  // Queued under the same hold that started the new hours (see unwritten_hours).
  queue_closed_hours(store, std::move(closed));
  return writes;
}

void write_accumulators(LongTermStore& store, const AccumulatorWrites& writes,
                        RepeatedFailureLog& save_failures) {
  // The ring files first: a stop between the two writes then leaves the closed hour in both
  // files, which the start-up load resolves in favour of the ring.
  // Each failure is logged there; the ring stays dirty for the next flush.
  if (writes.hours_closed) (void)write_queued_hours(store);
  if (!writes.checkpoint) return;
  if (auto saved = save_accumulators(store); !saved) {
    const char* what = writes.after_hour ? "Failed to save accumulators after hourly sample"
                                         : "Failed to save accumulators";
    save_failures.failed(fmt::format("{}: {}", what, format_error_inline(saved.error())));
  } else {
    save_failures.succeeded();
  }
}

}  // namespace mp

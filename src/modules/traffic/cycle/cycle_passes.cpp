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
                       .last_online_ts = d.last_online_ts,
                       .ipv4 = d.current_ipv4};
}

}  // namespace

void take_realtime_samples(RealtimeStore& store, const DeviceList& devices, std::uint64_t now) {
  std::vector<std::pair<MacAddress, DeviceTraffic>> traffic;
  traffic.reserve(devices.size());
  for (const auto& [mac, device] : devices) traffic.emplace_back(mac, traffic_of(device));
  store.record_samples(now, traffic);
}

void update_accumulators(LongTermStore& store, const DeviceList& devices, std::uint64_t now,
                         const TickPeriods& due, RepeatedFailureLog& save_failures) {
  std::vector<ClosedHour> closed;
  {
    std::lock_guard lock(store.accumulators.mutex);
    AccumulatorMap& accumulators = store.accumulators.value;
    // The devices come sorted by MAC, as the accumulators are: one walk beside the map.
    auto at = accumulators.begin();
    for (const auto& [mac, device] : devices) {
      at = seek_forward(accumulators, at, mac);
      const bool known = at != accumulators.end() && at->first == mac;
      // Closed on the first tick of a later hour, not only on the boundary second: a late or
      // skipped tick must not merge two hours into one record.
      const bool hour_over = known && hour_passed(at->second.ts_end_ms, now);
      if (!known) at = accumulators.emplace_hint(at, mac, new_device_stats_accumulator(now));
      DeviceStatsAccumulator& acc = at->second;
      update_device_stats_accumulator(acc, now, traffic_of(device));
      if (!hour_over) continue;
      closed.push_back(place_closed_hour(store, mac, close_accumulator_hour(acc)));
      acc = next_hour_accumulator(acc);
    }
  }
  // The ring files first: a stop between the two writes then leaves the closed hour in both
  // files, which the start-up load resolves in favour of the ring.
  // Each failure is logged there; the ring stays dirty for the next flush.
  (void)persist_closed_hours(store, closed);
  const bool after_hour = !closed.empty() || due.hour_changed;
  if (!after_hour && !due.checkpoint_due) return;
  if (auto saved = save_accumulators(store); !saved) {
    const char* what = after_hour ? "Failed to save accumulators after hourly sample"
                                  : "Failed to save accumulators";
    save_failures.failed(fmt::format("{}: {}", what, format_error_inline(saved.error())));
  } else {
    save_failures.succeeded();
  }
}

}  // namespace mp

/*
 * Builds long-term stores over test directories and reads back what a daemon start would derive
 * from them. wan_rx_totals_a_start_finds replays the start's loading steps on a copy of the
 * directory. ring_hours inspects a store's in-memory rings under their lock.
 */
#include "support/history_dir.hpp"

#include <mutex>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/history_load.hpp"

namespace mp::test::history {

LongTermStore store_over(const std::filesystem::path& dir, std::shared_ptr<const Clock> clock) {
  return LongTermStore(dir, kLongTermCapacity, 600, std::move(clock));
}

std::map<MacAddress, std::uint64_t> wan_rx_totals_a_start_finds(
    const std::filesystem::path& data_dir, std::shared_ptr<const Clock> clock) {
  TempDir copy;
  // Copies the contents of `data_dir` into the temporary directory, so anything the loads write
  // touches only the copy.
  std::filesystem::copy(data_dir, copy.path(), std::filesystem::copy_options::recursive);
  LongTermStore store = store_over(copy.path() / "metrics" / "longterm", std::move(clock));
  // A directory that cannot be read gives no totals, which no test takes for the right ones.
  if (!load_long_term_rings(store)) return {};
  // Accumulators load after the rings. The baselines combine copies of both, and only their wan_rx
  // byte totals are kept.
  load_accumulators(store);
  std::map<MacAddress, std::uint64_t> totals;
  for (const auto& [mac, base] :
       compute_device_baselines(store.rings.copy(), store.accumulators.copy())) {
    totals[mac] = base.bytes.wan_rx;
  }
  return totals;
}

std::size_t ring_hours(const LongTermStore& store, const MacAddress& mac) {
  std::lock_guard lock(store.rings.mutex);
  const auto it = store.rings.value.find(mac);
  // A MAC without a ring counts as 0 hours.
  return it == store.rings.value.end() ? 0 : it->second.slots.size();
}

}  // namespace mp::test::history

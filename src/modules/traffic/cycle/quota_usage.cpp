/*
 * Keeps per-device quota usage for the traffic cycle: each tick's WAN bytes go into every period
 * counter of a device with a quota, and the state is saved at once when a period first reaches its
 * limit, otherwise by the periodic flush.
 */
#include "modules/traffic/cycle/quota_usage.hpp"

#include <algorithm>

#include "modules/traffic/cycle/traffic_arithmetic.hpp"

namespace mp {

bool quota_exhausted(const TrafficQuota& q, const TrafficQuotaUsage& u) {
  // A limit of 0 caps nothing for that period; usage equal to the limit already counts as
  // exhausted.
  auto over = [](std::uint64_t limit, std::uint64_t used) { return limit > 0 && used >= limit; };
  return over(q.minute_bytes, u.minute_bytes) || over(q.hourly_bytes, u.hourly_bytes) ||
         over(q.daily_bytes, u.daily_bytes) || over(q.weekly_bytes, u.weekly_bytes) ||
         over(q.monthly_bytes, u.monthly_bytes) || over(q.total_bytes, u.total_bytes);
}

Result<void> add_quota_usage(QuotaStore& store, const MacAddress& mac, std::uint64_t wan_delta,
                             const LocalDateTime& local, const Clock& clock) {
  auto state = store.lock();
  if (wan_delta == 0) return {};
  const auto quota = state->limits.find(mac);
  if (quota == state->limits.end()) return {};
  TrafficQuotaUsage& usage = roll_usage_periods(*state, mac, local, clock);
  const bool exhausted_before = quota_exhausted(quota->second, usage);
  for (std::uint64_t* used : {&usage.minute_bytes, &usage.hourly_bytes, &usage.daily_bytes,
                              &usage.weekly_bytes, &usage.monthly_bytes, &usage.total_bytes}) {
    *used = saturating_add(*used, wan_delta);
  }
  state->dirty = true;
  // Saved only on the crossing, so a device already over a limit does not write the state on every
  // tick.
  if (!exhausted_before && quota_exhausted(quota->second, usage)) {
    return save_quota_state(*state, clock);
  }
  return {};
}

Result<void> persist_quota_if_due(QuotaStore& store, std::uint64_t now_ms,
                                  std::uint32_t flush_interval_s, const Clock& clock) {
  auto state = store.lock();
  // A clock set back before the last save gives 0 here, so no flush happens until the clock passes
  // that save's time plus one interval; a flush interval of 0 seconds becomes 1000 ms.
  const std::uint64_t since = now_ms > state->last_persist_ms ? now_ms - state->last_persist_ms : 0;
  const std::uint64_t interval_ms =
      std::uint64_t{std::max<std::uint32_t>(flush_interval_s, 1)} * 1000;
  if (!state->dirty || since < interval_ms) return {};
  return save_quota_state(*state, clock);
}

}  // namespace mp

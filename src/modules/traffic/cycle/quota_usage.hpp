#pragma once

#include <cstdint>

#include "modules/traffic/stores/quota_store.hpp"
#include "utils/clock.hpp"
#include "utils/local_time.hpp"
#include "utils/mac.hpp"

namespace mp {

// The traffic cycle's share of the quota state.

// True when a period with a limit has used at least that limit.
bool quota_exhausted(const TrafficQuota& quota, const TrafficQuotaUsage& usage);

// Adds a device's WAN bytes of one tick to its usage when it has a quota (creating the usage on
// first use, rolling its periods to `local`). When these bytes exhaust a period that was not
// exhausted before, the state is saved at once; the save error is returned (the caller logs it).
Result<void> add_quota_usage(QuotaStore& store, const MacAddress& mac, std::uint64_t wan_delta,
                             const LocalDateTime& local, const Clock& clock);

// Saves the state when it is dirty and at least max(flush interval, 1) seconds have passed
// since the last save; returns the save error.
Result<void> persist_quota_if_due(QuotaStore& store, std::uint64_t now_ms,
                                  std::uint32_t flush_interval_s, const Clock& clock);

}  // namespace mp

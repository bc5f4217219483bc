#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modules/traffic/stores/traffic_quota.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

inline constexpr std::string_view kQuotaFileName = "traffic_quotas.json";
// Saves go through "<stem>.tmp.<unix ms>" beside it.
inline constexpr std::string_view kQuotaTemporaryStem = "traffic_quotas";

// The traffic module's quota limits and usage. Reach it only through QuotaStore::lock().
struct QuotaState {
  std::filesystem::path path;                     // <data dir>/traffic_quotas.json
  std::map<MacAddress, TrafficQuota> limits;      // the MACs that have a quota
  std::map<MacAddress, TrafficQuotaUsage> usage;  // created on first use
  // How long the clock has read behind each usage's periods; not saved.
  std::map<MacAddress, QuotaPeriodsBehind> periods_behind;
  std::uint64_t last_persist_ms = 0;  // wall clock of the last successful save (or load)
  bool dirty = false;                 // changes not yet saved
};

// Rolls the MAC's usage (created when missing) up to the local time `now` (roll_quota_periods,
// with the clock's monotonic reading); returns the usage.
TrafficQuotaUsage& roll_usage_periods(QuotaState& state, const MacAddress& mac,
                                      const LocalDateTime& now, const Clock& clock);

// One per traffic module, shared by reference count between the traffic cycle and the HTTP
// handlers. Every operation on the state runs under the one lock:
//   auto quotas = store.lock();
//   roll_usage_periods(*quotas, mac, local_date_time(clock.now_ms()), clock);
//   if (auto saved = save_quota_state(*quotas, clock); !saved) ...
class QuotaStore {
 public:
  // The state with the lock held; the lock is released when this goes away.
  class Locked {
   public:
    QuotaState& operator*() const { return *state_; }
    QuotaState* operator->() const { return state_; }

   private:
    friend class QuotaStore;
    Locked(std::mutex& mutex, QuotaState& state) : lock_(mutex), state_(&state) {}
    std::unique_lock<std::mutex> lock_;
    QuotaState* state_;
  };

  // An empty store whose file is <data_dir>/traffic_quotas.json; `created_ms` becomes the last
  // persist time.
  QuotaStore(const std::filesystem::path& data_dir, std::uint64_t created_ms);

  Locked lock() { return Locked(mutex_, state_); }

 private:
  std::mutex mutex_;
  QuotaState state_;
};

// Removes the MAC's quota and usage (and what is kept of its periods). True (and dirty set) when it
// had a quota; usage removed alone does not make the state dirty.
bool remove_traffic_quota(QuotaState& state, const MacAddress& mac);

// Writes traffic_quotas.json: the quota MACs in ascending order with their limits and usage (a
// new usage when there is none yet), through traffic_quotas.tmp.<unix ms>, flushed to disk and
// renamed over the file. Creates the data directory when missing. On success clears `dirty` and
// sets `last_persist_ms`; on failure the temporary file is removed, `dirty` stays set and the
// error is returned. Blocks on disk while the caller holds the lock.
Result<void> save_quota_state(QuotaState& state, const Clock& clock);

// The content of traffic_quotas.json.
struct PersistedQuotaEntry {
  std::string mac;  // lower-case colon text
  TrafficQuota quota;
  TrafficQuotaUsage usage;
  friend bool operator==(const PersistedQuotaEntry&, const PersistedQuotaEntry&) = default;
};

struct PersistedQuotaState {
  std::uint32_t schema_version = 1;
  std::vector<PersistedQuotaEntry> entries;  // ascending by MAC when written
  friend bool operator==(const PersistedQuotaState&, const PersistedQuotaState&) = default;
};

PersistedQuotaState persisted_quota_state(const QuotaState& state);

// The file's bytes: two-space pretty JSON, keys in field order, no final line feed.
std::string format_quota_file(const PersistedQuotaState& persisted);

// Strict reading of the file's bytes: a root object (or the array [schema_version, entries]) with
// "schema_version" required and "entries" optional (empty); in an entry "mac" and "quota"
// required and "usage" optional (a new usage); in "quota" "minute_bytes" optional (0); in "usage"
// "minute_key" and "minute_bytes" optional; unknown keys skipped; a key given twice, a value of the
// wrong type or range, or anything but white space after the value is an error. The schema
// version's value and the MAC texts are the loader's to check.
Result<PersistedQuotaState> parse_quota_file(std::string_view bytes);

}  // namespace mp

/*
 * Moves quota state between its in-memory maps and the JSON file, and saves it.
 * persisted_quota_state pairs each MAC that has a limit with its usage, format_quota_file renders
 * that as pretty JSON, and save_quota_state writes it through a temporary file, clearing dirty
 * only on success. parse_quota_file goes the other way with strict record decoders; decode_entries
 * stops at the first bad element. roll_usage_periods and remove_traffic_quota change the maps and
 * set dirty, under QuotaStore's lock.
 */
#include "modules/traffic/stores/quota_store.hpp"

#include <fmt/format.h>

#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/strict_json.hpp"

namespace mp {
namespace {

// Writes the six limits; decode_quota reads the same keys back, with minute_bytes optional.
json::Value quota_to_json(const TrafficQuota& q) {
  json::Value out = json::Value::object();
  out["minute_bytes"] = q.minute_bytes;
  out["hourly_bytes"] = q.hourly_bytes;
  out["daily_bytes"] = q.daily_bytes;
  out["weekly_bytes"] = q.weekly_bytes;
  out["monthly_bytes"] = q.monthly_bytes;
  out["total_bytes"] = q.total_bytes;
  return out;
}

// Each period's key is written just before its byte count; total_bytes has no key.
json::Value usage_to_json(const TrafficQuotaUsage& u) {
  json::Value out = json::Value::object();
  out["minute_key"] = u.minute_key;
  out["minute_bytes"] = u.minute_bytes;
  out["hour_key"] = u.hour_key;
  out["hourly_bytes"] = u.hourly_bytes;
  out["day_key"] = u.day_key;
  out["daily_bytes"] = u.daily_bytes;
  out["week_key"] = u.week_key;
  out["weekly_bytes"] = u.weekly_bytes;
  out["month_key"] = u.month_key;
  out["monthly_bytes"] = u.monthly_bytes;
  out["total_bytes"] = u.total_bytes;
  return out;
}

// minute_bytes is optional, so a file without it loads with 0; every other limit is required.
Result<TrafficQuota> decode_quota(const json::Value& value) {
  TrafficQuota q;
  auto done = json::decode_record(
      value, "struct TrafficQuota",
      {json::optional_field("minute_bytes", q.minute_bytes),
       json::field("hourly_bytes", q.hourly_bytes), json::field("daily_bytes", q.daily_bytes),
       json::field("weekly_bytes", q.weekly_bytes), json::field("monthly_bytes", q.monthly_bytes),
       json::field("total_bytes", q.total_bytes)});
  if (!done) return std::unexpected(done.error());
  return q;
}

// Only the minute fields are optional; a missing one keeps the value of a new TrafficQuotaUsage.
Result<TrafficQuotaUsage> decode_usage(const json::Value& value) {
  TrafficQuotaUsage u;
  auto done = json::decode_record(
      value, "struct TrafficQuotaUsage",
      {json::optional_field("minute_key", u.minute_key),
       json::optional_field("minute_bytes", u.minute_bytes), json::field("hour_key", u.hour_key),
       json::field("hourly_bytes", u.hourly_bytes), json::field("day_key", u.day_key),
       json::field("daily_bytes", u.daily_bytes), json::field("week_key", u.week_key),
       json::field("weekly_bytes", u.weekly_bytes), json::field("month_key", u.month_key),
       json::field("monthly_bytes", u.monthly_bytes), json::field("total_bytes", u.total_bytes)});
  if (!done) return std::unexpected(done.error());
  return u;
}

// A missing usage leaves e.usage as a new usage. The mac text is not checked here.
Result<PersistedQuotaEntry> decode_entry(const json::Value& value) {
  PersistedQuotaEntry e;
  auto done =
      json::decode_record(value, "struct PersistedQuotaEntry",
                          {json::field("mac", e.mac), json::field("quota", e.quota, decode_quota),
                           json::optional_field("usage", e.usage, decode_usage)});
  if (!done) return std::unexpected(done.error());
  return e;
}

// One element that fails to decode fails the whole list with that element's error; no partial list
// is returned.
Result<std::vector<PersistedQuotaEntry>> decode_entries(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<PersistedQuotaEntry> entries;
  entries.reserve(value.size());
  for (const auto& element : value) {
    auto entry = decode_entry(element);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

// The state starts empty and clean; only the path and the persist time are set.
QuotaStore::QuotaStore(const std::filesystem::path& data_dir, std::uint64_t created_ms) {
  state_.path = data_dir / kQuotaFileName;
  state_.last_persist_ms = created_ms;
}

TrafficQuotaUsage& roll_usage_periods(QuotaState& state, const MacAddress& mac,
                                      const LocalDateTime& now, const Clock& clock) {
  // operator[] creates the usage and, on the next line, the periods_behind entry when missing, so
  // a first call for a new MAC inserts into both maps without setting dirty.
  TrafficQuotaUsage& usage = state.usage[mac];
  if (roll_quota_periods(usage, now, clock.steady_ms(), state.periods_behind[mac])) {
    state.dirty = true;
  }
  return usage;
}

// Usage and period tracking are erased whatever limits holds, so a MAC without a quota still loses
// its usage but gets false.
bool remove_traffic_quota(QuotaState& state, const MacAddress& mac) {
  state.usage.erase(mac);
  state.periods_behind.erase(mac);
  if (state.limits.erase(mac) == 0) return false;
  state.dirty = true;
  return true;
}

// Only MACs in limits are saved; usage of a MAC without a quota is left out of the file.
PersistedQuotaState persisted_quota_state(const QuotaState& state) {
  PersistedQuotaState persisted;
  persisted.entries.reserve(state.limits.size());
  // The map's byte order equals the order of the lower-case texts.
  for (const auto& [mac, quota] : state.limits) {
    const auto used = state.usage.find(mac);
    persisted.entries.push_back(PersistedQuotaEntry{
        .mac = format_mac(mac),
        .quota = quota,
        .usage = used == state.usage.end() ? TrafficQuotaUsage{} : used->second,
    });
  }
  return persisted;
}

std::string format_quota_file(const PersistedQuotaState& persisted) {
  json::Value entries = json::Value::array();
  for (const auto& entry : persisted.entries) {
    json::Value item = json::Value::object();
    item["mac"] = entry.mac;
    item["quota"] = quota_to_json(entry.quota);
    item["usage"] = usage_to_json(entry.usage);
    entries.push_back(std::move(item));
  }
  json::Value root = json::Value::object();
  root["schema_version"] = persisted.schema_version;
  root["entries"] = std::move(entries);
  return json::dump_pretty(root);
}

// A JSON syntax error and a record error both come back as the error. schema_version is read but
// its value is not checked here.
Result<PersistedQuotaState> parse_quota_file(std::string_view bytes) {
  auto root = json::parse_strict_json(bytes);
  if (!root) return std::unexpected(root.error());
  PersistedQuotaState persisted;
  auto done =
      json::decode_record(*root, "struct PersistedQuotaState",
                          {json::field("schema_version", persisted.schema_version),
                           json::optional_field("entries", persisted.entries, decode_entries)});
  if (!done) return std::unexpected(done.error());
  return persisted;
}

Result<void> save_quota_state(QuotaState& state, const Clock& clock) {
  const auto bytes = format_quota_file(persisted_quota_state(state));
  // A failure to create the directory returns before any write, with dirty still set.
  if (auto created = create_parent_directories(state.path); !created) return created;
  auto temporary = state.path;
  // replace_extension swaps ".json" for the new suffix: at 12345 ms the temporary file is
  // traffic_quotas.tmp.12345.
  temporary.replace_extension(fmt::format("tmp.{}", epoch_ms(clock)));
  // The replacement removes its temporary file when it fails, so retries leave no litter.
  if (auto replaced = replace_file_atomically(state.path, bytes, temporary); !replaced) {
    return replaced;
  }
  // dirty is cleared only after the replacement succeeded. last_persist_ms reads the clock again,
  // so it can be a little later than the time in the temporary name.
  state.dirty = false;
  state.last_persist_ms = epoch_ms(clock);
  return {};
}

}  // namespace mp

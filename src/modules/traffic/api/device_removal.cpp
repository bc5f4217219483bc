#include "modules/traffic/api/device_removal.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "modules/traffic/api/rate_limit_settings_api.hpp"
#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/api/scheduled_limits_api.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/stores/device_removals.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

Result<MacAddress> decode_delete_device(const HttpRequest& request) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  std::string mac;
  auto done = json::decode_record(*body, "struct DeleteDeviceRequest", {json::field("mac", mac)});
  if (!done) return std::unexpected(done.error());
  return parse_mac_address(mac);
}

MacKey mac_key(const MacAddress& mac) {
  MacKey key{};
  std::memcpy(key.addr, mac.data(), sizeof key.addr);
  return key;
}

// Deletes the device's entry of one kernel map; a map the object lacks is an error, an entry
// that is not there (or a map that cannot be opened with this layout) is not.
template <typename Value>
Result<void> forget_kernel_entry(const SharedEbpf& ebpf, std::string_view name,
                                 const MacAddress& mac) {
  if (!ebpf.has_map(name)) return fail(fmt::format("{} map not found", name));
  const auto map = ebpf.map<MacKey, Value>(name);
  if (!map) return {};
  (void)map->remove(mac_key(mac));
  return {};
}

// Whether the policy engine gave the device a blocking quota (it writes thresholds for those
// only); a map that cannot be read counts as yes, which only keeps two entries longer.
bool has_blocking_quota(const SharedEbpf& ebpf, const MacAddress& mac) {
  const auto map = ebpf.map<MacKey, QuotaThresholds>(kQuotaLimitMap);
  if (!map) return true;
  const auto thresholds = map->lookup(mac_key(mac));
  return !thresholds || thresholds->has_value();
}

// The device's kernel counters and the cycle's last reading of them, unless it has a blocking
// quota: the engine set its threshold to its WAN total at that time plus the quota's limit, so
// counters restarting at zero would hand it that total once more. Its next life then counts on
// from where the counters stand. Decided and done under the counter table's lock, which an
// apply holds from reading a WAN total to writing the threshold on it: the quota map is read as
// it is when the counters go, not before an apply that gave the quota meanwhile. An entry a
// claim deleted from the device before goes with it either way.
Result<void> forget_counters(const TrafficContext& traffic, const MacAddress& mac) {
  std::unique_lock<std::mutex> hold;
  if (traffic.counter_table) {
    hold = traffic.counter_table->hold_for_removal(mac, *traffic.last_snapshot);
  }
  const bool keep_counters = traffic.ebpf && has_blocking_quota(*traffic.ebpf, mac);
  if (!keep_counters) {
    std::lock_guard lock(traffic.last_snapshot->mutex);
    traffic.last_snapshot->value.erase(mac);
  }
  if (!traffic.ebpf) return {};
  if (keep_counters) {
    if (!traffic.ebpf->has_map(kTrafficMap)) {
      return fail(fmt::format("{} map not found", kTrafficMap));
    }
    return {};
  }
  return forget_kernel_entry<TrafficCounters>(*traffic.ebpf, kTrafficMap, mac);
}

Result<void> forget_everywhere(const TrafficContext& traffic, const MacAddress& mac) {
  const auto& data_dir = traffic.options.common.data_dir;
  // The history first: its removal either ends whole or leaves the device as it was, so a
  // failure there must find the live samples still in place too.
  if (auto removed = remove_long_term_device(*traffic.long_term_store, mac); !removed) {
    return removed;
  }
  traffic.realtime_store->remove_device(mac);

  if (auto saved = bind_hostname(*traffic.hostname_bindings, data_dir, mac, ""); !saved) {
    return saved;
  }

  {
    std::lock_guard lock(traffic.rate_limit_whitelist->mutex);
    traffic.rate_limit_whitelist->value.erase(mac);
    if (auto saved = save_rate_limit_cells(traffic); !saved) return saved;
  }

  {
    // The list in memory is what the file mirrors: written under its lock, like every other
    // change of it, so a concurrent rule change cannot be lost between a read and a write.
    // Written even when the list held no rule of the device: a write that failed (this removal's
    // first attempt, or any rule change) leaves the file holding rules the list no longer has.
    std::lock_guard lock(traffic.scheduled_limits->mutex);
    auto& rules = traffic.scheduled_limits->value;
    remove_schedule_entries_for_mac(rules, mac);
    if (auto saved = save_scheduled_limits(data_dir, rules); !saved) return saved;
  }

  {
    // A dirty store's file may still hold the device, its quota gone from memory only (by a
    // first attempt whose save failed): saved now, as the periodic save may come after a crash.
    auto quotas = traffic.quota_store->lock();
    remove_traffic_quota(*quotas, mac);
    if (quotas->dirty) {
      if (auto saved = save_quota_state(*quotas, *traffic.clock); !saved) return saved;
    }
  }

  // The counters and the token buckets only. WEMB_RATE_LIMIT, WEMB_QUOTA_LIM and WEMB_QUOTA_BLK
  // carry the policy engine's effective policies: deleting them here would let the device
  // escape its policy and fail the engine's next verify.
  if (auto gone = forget_counters(traffic, mac); !gone) return gone;
  if (traffic.ebpf) {
    if (auto gone = forget_kernel_entry<TokenBucketState>(*traffic.ebpf, kBucketsMap, mac); !gone) {
      return gone;
    }
  }
  return {};
}

}  // namespace

Result<HttpResponse> handle_delete_traffic_device(const HttpRequest& request,
                                                  const TrafficContext& traffic) {
  const auto mac = decode_delete_device(request);
  if (!mac) return std::unexpected(mac.error());
  DeviceManager& manager = *traffic.device_manager;
  DeviceRemovals& removals = *traffic.removals;
  // A second removal of the device waits for this one, then finds it gone.
  const auto removal_lock = removals.removal_lock(*mac);
  std::lock_guard removing(*removal_lock);
  // A device gone from the table may still have history kept for it (an hour waiting for its
  // return, ring files start-up set aside): that is the owner's to forget as well.
  if (!get_device(manager, *mac) && !holds_device_history(*traffic.long_term_store, *mac)) {
    return error_response(404, "Device not found");
  }
  removals.hide(*mac);
  auto forgotten = forget_everywhere(traffic, *mac);
  if (forgotten) remove_device(manager, *mac);
  // Failed part-way, the device is listed and counted again until a repeated removal ends it.
  removals.reveal(*mac);
  if (!forgotten) return std::unexpected(forgotten.error());
  logging::get(logging::kApiTraffic)->info("Device deleted: {}", format_mac(*mac));
  return success_without_data();
}

}  // namespace mp

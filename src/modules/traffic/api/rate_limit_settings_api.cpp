/*
 * Serves the rate-limit whitelist endpoints over three shared cells in TrafficContext: the
 * whitelist set, the enabled flag and the default WAN rx/tx limits. Each write handler decodes a
 * strict JSON body before locking anything. It then takes the whitelist's mutex, changes its cell
 * and calls save_rate_limit_cells while still holding that lock, so the file is written from the
 * state just changed. The GET handler reads the flag and defaults first and lists the MACs under
 * the lock, building the JSON text by hand.
 */
#include "modules/traffic/api/rate_limit_settings_api.hpp"

#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/files/rate_limit_settings_file.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/strict_json.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Decodes {"mac": text} into an address. A body that fails the record decode never reaches the MAC
// reader, and the MAC reader's own error is returned unchanged.
Result<MacAddress> deserialize_whitelist_mac_request(const HttpRequest& request) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  std::string mac;
  auto done = json::decode_record(*body, "struct WhitelistMacRequest", {json::field("mac", mac)});
  if (!done) return std::unexpected(done.error());
  return parse_mac_address(mac);
}

// Shared path of add and remove. The body is decoded before the lock is taken, so a bad request
// never blocks other writers. `change` runs under the lock and the save finishes before the lock
// is released. Inserting a present MAC or erasing an absent one leaves the set as it was, but the
// file is still rewritten and the reply is success.
template <typename Change>
Result<HttpResponse> change_whitelist(const HttpRequest& request, const TrafficContext& traffic,
                                      Change change) {
  const auto mac = deserialize_whitelist_mac_request(request);
  if (!mac) return std::unexpected(mac.error());
  std::lock_guard lock(traffic.rate_limit_whitelist->mutex);
  change(traffic.rate_limit_whitelist->value, *mac);
  // When the save fails the error is returned, but the set in memory keeps the change already
  // made.
  if (auto saved = save_rate_limit_cells(traffic); !saved) return std::unexpected(saved.error());
  return success_without_data();
}

}  // namespace

// Reads the whitelist set directly and relies on the caller's lock for it; the flag and the
// defaults are read through their own load and copy.
Result<void> save_rate_limit_cells(const TrafficContext& traffic) {
  RateLimitSettings settings;
  settings.enabled = traffic.whitelist_enabled->load();
  const auto defaults = traffic.default_wan_rate_limits->copy();
  settings.default_wan_rx_rate_limit = defaults.rx;
  settings.default_wan_tx_rate_limit = defaults.tx;
  settings.macs = traffic.rate_limit_whitelist->value;
  return save_rate_limit_settings(traffic.options.common.data_dir, settings);
}

Result<HttpResponse> handle_get_rate_limit_whitelist(const HttpRequest&,
                                                     const TrafficContext& traffic) {
  // The flag and defaults are read before the whitelist lock is taken. A change made in between
  // can therefore show a flag and a MAC list from different moments.
  const bool enabled = traffic.whitelist_enabled->load();
  const auto defaults = traffic.default_wan_rate_limits->copy();
  std::string out =
      fmt::format(R"({{"status":"success","data":{{"enabled":{},"default_wan_rx_rate_limit":{},)"
                  R"("default_wan_tx_rate_limit":{},"macs":[)",
                  enabled, defaults.rx, defaults.tx);
  {
    // std::set orders by the MAC bytes, which is the order of the lower-case texts.
    std::lock_guard lock(traffic.rate_limit_whitelist->mutex);
    // `first` suppresses the comma before the first entry; an empty set yields "macs":[].
    bool first = true;
    for (const auto& mac : traffic.rate_limit_whitelist->value) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(std::back_inserter(out), R"("{}")", format_mac(mac));
    }
  }
  // Closes the macs array and the data object, then adds the null message.
  out += R"(]},"message":null})";
  return json_response(std::move(out));
}

Result<HttpResponse> handle_add_whitelist_mac(const HttpRequest& request,
                                              const TrafficContext& traffic) {
  return change_whitelist(
      request, traffic, [](std::set<MacAddress>& set, const MacAddress& mac) { set.insert(mac); });
}

Result<HttpResponse> handle_remove_whitelist_mac(const HttpRequest& request,
                                                 const TrafficContext& traffic) {
  return change_whitelist(request, traffic,
                          [](std::set<MacAddress>& set, const MacAddress& mac) { set.erase(mac); });
}

Result<HttpResponse> handle_set_whitelist_enabled(const HttpRequest& request,
                                                  const TrafficContext& traffic) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  bool enabled = false;
  auto done = json::decode_record(*body, "struct SetRateLimitWhitelistEnabledRequest",
                                  {json::field("enabled", enabled)});
  if (!done) return std::unexpected(done.error());
  std::lock_guard lock(traffic.rate_limit_whitelist->mutex);
  // The store happens under the whitelist lock so that this change and its save keep the write
  // order that every file writer follows.
  traffic.whitelist_enabled->store(enabled);
  if (auto saved = save_rate_limit_cells(traffic); !saved) return std::unexpected(saved.error());
  return success_without_data();
}

Result<HttpResponse> handle_set_default_wan_rate_limit(const HttpRequest& request,
                                                       const TrafficContext& traffic) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  WanRateLimits limits;
  auto done = json::decode_record(
      *body, "struct SetDefaultWanRateLimitRequest",
      {json::field("wan_rx_rate_limit", limits.rx), json::field("wan_tx_rate_limit", limits.tx)});
  if (!done) return std::unexpected(done.error());
  std::lock_guard lock(traffic.rate_limit_whitelist->mutex);
  // Both limits are replaced in one call under the lock, so the save that follows reads rx and tx
  // from this same request.
  traffic.default_wan_rate_limits->replace(limits);
  if (auto saved = save_rate_limit_cells(traffic); !saved) return std::unexpected(saved.error());
  return success_without_data();
}

}  // namespace mp

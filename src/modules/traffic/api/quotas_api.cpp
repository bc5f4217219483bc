/*
 * Serves the traffic quota API and the persist request. The quota handlers work under the lock
 * that quota_store->lock() returns, and write changes with save_quota_state while still holding
 * it. The list and set handlers roll a MAC's usage periods to the current local time before
 * building its status, so the reported usage belongs to the current periods. Persist flushes the
 * long-term store, then saves the quota state whether or not the flush worked.
 */
#include "modules/traffic/api/quotas_api.hpp"

#include <optional>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_status.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "utils/local_time.hpp"
#include "utils/strict_json.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// The MAC stays text until parse_mac_address runs after decoding.
struct SetTrafficQuotaRequest {
  std::string mac;
  TrafficQuota quota;
};

Result<SetTrafficQuotaRequest> decode_set_quota(const HttpRequest& request) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  SetTrafficQuotaRequest decoded;
  auto& q = decoded.quota;
  // Only minute_bytes is optional. A body missing any other limit field fails to decode, and an
  // omitted minute_bytes keeps its default-constructed value.
  auto done = json::decode_record(
      *body, "struct SetTrafficQuotaRequest",
      {json::field("mac", decoded.mac), json::optional_field("minute_bytes", q.minute_bytes),
       json::field("hourly_bytes", q.hourly_bytes), json::field("daily_bytes", q.daily_bytes),
       json::field("weekly_bytes", q.weekly_bytes), json::field("monthly_bytes", q.monthly_bytes),
       json::field("total_bytes", q.total_bytes)});
  if (!done) return std::unexpected(done.error());
  return decoded;
}

Result<MacAddress> decode_quota_mac(const HttpRequest& request) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  std::string mac;
  auto done =
      json::decode_record(*body, "struct DeleteTrafficQuotaRequest", {json::field("mac", mac)});
  if (!done) return std::unexpected(done.error());
  return parse_mac_address(mac);
}

// The data is spliced in verbatim, so the caller must pass one complete serialised JSON value.
std::string envelope_with_data(const std::string& data) {
  return R"({"status":"success","data":)" + data + R"(,"message":null})";
}

}  // namespace

Result<HttpResponse> handle_get_traffic_quotas(const HttpRequest&, const TrafficContext& traffic) {
  std::string out = R"({"status":"success","data":{"quotas":[)";
  {
    auto quotas = traffic.quota_store->lock();
    // The time is read once, so every MAC in the listing is rolled against the same instant.
    const auto now = local_date_time(traffic.clock->now_ms());
    bool first = true;
    // std::map orders the MACs by their bytes, first byte most significant.
    for (const auto& [mac, limits] : quotas->limits) {
      // Each MAC's usage is rolled to now before its status is built from its limits and that
      // usage.
      const auto& usage = roll_usage_periods(*quotas, mac, now, *traffic.clock);
      if (!first) out += ',';
      first = false;
      out += serialize_quota_status(build_quota_status(mac, limits, usage));
    }
  }
  out += R"(]},"message":null})";
  return json_response(std::move(out));
}

Result<HttpResponse> handle_set_traffic_quota(const HttpRequest& request,
                                              const TrafficContext& traffic) {
  const auto decoded = decode_set_quota(request);
  if (!decoded) return std::unexpected(decoded.error());
  const auto mac = parse_mac_address(decoded->mac);
  if (!mac) return std::unexpected(mac.error());

  auto quotas = traffic.quota_store->lock();
  // Replaces all of the MAC's limits at once with the decoded quota.
  quotas->limits[*mac] = decoded->quota;
  // Rolled before the save, so the written state holds the periods that are current now.
  roll_usage_periods(*quotas, *mac, local_date_time(traffic.clock->now_ms()), *traffic.clock);
  quotas->dirty = true;
  // On failure the store stays dirty, so the traffic cycle writes the new limits later.
  if (auto saved = save_quota_state(*quotas, *traffic.clock); !saved) {
    return std::unexpected(saved.error());
  }
  // Rolled again after the save, because the clock may have moved on. The response pairs the
  // submitted limits with that usage.
  const auto& usage =
      roll_usage_periods(*quotas, *mac, local_date_time(traffic.clock->now_ms()), *traffic.clock);
  return json_response(
      envelope_with_data(serialize_quota_status(build_quota_status(*mac, decoded->quota, usage))));
}

Result<HttpResponse> handle_delete_traffic_quota(const HttpRequest& request,
                                                 const TrafficContext& traffic) {
  const auto mac = decode_quota_mac(request);
  if (!mac) return std::unexpected(mac.error());
  auto quotas = traffic.quota_store->lock();
  // remove_traffic_quota tells whether the MAC had a quota. Without one, 404 is returned and
  // nothing is saved.
  if (!remove_traffic_quota(*quotas, *mac)) return error_response(404, "Traffic quota not found");
  if (auto saved = save_quota_state(*quotas, *traffic.clock); !saved) {
    return std::unexpected(saved.error());
  }
  return success_without_data();
}

Result<HttpResponse> handle_persist_traffic(const HttpRequest&, const TrafficContext& traffic) {
  // Persisting needs storage enabled. Otherwise 400 is returned and no file is written.
  if (!traffic.options.traffic.traffic_enable_storage) {
    return error_response(400, "Traffic storage is not enabled (use --traffic-enable-storage)");
  }
  // The flush writes every file it can and returns its first failure, a failed
  // accumulator.json among them: the caller asked for the data to be on disk. The quota state is
  // written all the same, so one bad file costs no other data.
  std::optional<Error> first_error;
  if (auto flushed =
          flush_traffic_storage(*traffic.long_term_store, FlushOccasion::persist_request);
      !flushed) {
    first_error = flushed.error();
  }
  {
    auto quotas = traffic.quota_store->lock();
    // A quota failure is kept only when the flush succeeded, so the reply reports the first
    // failure in call order.
    if (auto saved = save_quota_state(*quotas, *traffic.clock); !saved && !first_error) {
      first_error = saved.error();
    }
  }
  // Both the flush and the quota save have run by now, whatever the first one returned.
  if (first_error) return std::unexpected(*first_error);
  return success_without_data();
}

}  // namespace mp

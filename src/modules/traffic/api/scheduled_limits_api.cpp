/*
 * Implements the scheduled WAN rate-limit rules API over one shared vector of ScheduledLimit
 * guarded by its mutex. Bodies are decoded without the lock through scheduled_limit_from_body. It
 * turns the wire shape (MAC text, "HH:MM" times and a list of weekday numbers) into the stored
 * form, with parsed hours and minutes and a 7-bit day mask. Each change takes the lock, edits the
 * list and writes the whole list with save_scheduled_limits before releasing it, and only then
 * logs. append_view turns the mask back into day numbers for GET.
 */
#include "modules/traffic/api/scheduled_limits_api.hpp"

#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/stores/schedule_time.hpp"
#include "utils/format_bytes.hpp"
#include "utils/log.hpp"
#include "utils/strict_json.hpp"
#include "utils/uuid.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Wire shape of time_slot: start and end stay as text until parse_hh_mm reads them, and days are
// kept as sent, with range checks done later.
struct TimeSlotApi {
  std::string start;
  std::string end;
  std::vector<std::uint8_t> days;
};

// Decode target for both create and update bodies. id stays empty on create because no id field is
// decoded there.
struct ScheduledLimitRequest {
  std::string id;
  std::string mac;
  TimeSlotApi time_slot;
  std::uint64_t wan_rx_rate_limit = 0;
  std::uint64_t wan_tx_rate_limit = 0;
};

Result<TimeSlotApi> deserialize_time_slot_api(const json::Value& value) {
  TimeSlotApi slot;
  auto done = json::decode_record(value, "struct TimeSlotApi",
                                  {json::field("start", slot.start), json::field("end", slot.end),
                                   json::field("days", slot.days)});
  if (!done) return std::unexpected(done.error());
  return slot;
}

// Keeps the causes and prefixes the message, so every time or day failure reads "Invalid time
// slot: ...".
Error invalid_time_slot_error(const Error& error) {
  return Error("Invalid time slot: " + error.message(), error.causes());
}

// Zero is shown as Unlimited in log lines only; the JSON view keeps the raw number.
std::string rate_text(std::uint64_t rate) {
  return rate == 0 ? std::string("Unlimited") : format_bytes(rate) + "/s";
}

void append_view(std::string& out, const ScheduledLimit& rule) {
  out += R"({"id":)";
  append_json_string(out, rule.id);
  fmt::format_to(std::back_inserter(out),
                 R"(,"mac":"{}","time_slot":{{"start":"{}","end":"{}","days":[)",
                 format_mac(rule.mac), format_hh_mm(rule.start_hour, rule.start_min),
                 format_hh_mm(rule.end_hour, rule.end_min));
  bool first = true;
  // Bit day-1 holds weekday `day`. Example: mask 0b0000101 gives days [1,3], and an empty mask
  // gives [].
  for (int day = 1; day <= 7; ++day) {
    if ((rule.days & (1u << (day - 1))) == 0) continue;
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", day);
  }
  // The doubled braces close first the time_slot object and then the rule object.
  fmt::format_to(std::back_inserter(out), R"(]}},"wan_rx_rate_limit":{},"wan_tx_rate_limit":{}}})",
                 rule.wan_rx_rate_limit, rule.wan_tx_rate_limit);
}

void log_rule(std::string_view what, const ScheduledLimit& rule) {
  logging::get(logging::kApiTraffic)
      ->info(
          "Scheduled rate limit {} (id: {}) for MAC: {} - Time: {} to {} (days: {}) - "
          "Receive: {}, Transmit: {}",
          what, rule.id, format_mac(rule.mac), format_hh_mm(rule.start_hour, rule.start_min),
          format_hh_mm(rule.end_hour, rule.end_min), format_weekday_mask(rule.days),
          rate_text(rule.wan_rx_rate_limit), rate_text(rule.wan_tx_rate_limit));
}

// DELETE reads only the id, with no format check; an id that matches no rule becomes a 404 in the
// handler.
Result<std::string> decode_rule_id(const HttpRequest& request) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  std::string id;
  auto done =
      json::decode_record(*body, "struct DeleteScheduledLimitRequest", {json::field("id", id)});
  if (!done) return std::unexpected(done.error());
  return id;
}

}  // namespace

Result<ScheduledLimit> scheduled_limit_from_body(const json::Value& body, bool with_id) {
  ScheduledLimitRequest request;
  // time_slot is a nested record, so a custom FieldSpec passes its value to
  // deserialize_time_slot_api and moves the result into `request`. A nested decode error is
  // returned to decode_record.
  const auto slot = [&request](const json::Value& v) -> Result<void> {
    auto decoded = deserialize_time_slot_api(v);
    if (!decoded) return std::unexpected(decoded.error());
    request.time_slot = std::move(*decoded);
    return {};
  };
  const json::FieldSpec time_slot{"time_slot", true, slot};
  // with_id chooses the record name used in error messages and whether an id field is decoded at
  // all.
  auto done =
      with_id ? json::decode_record(
                    body, "struct UpdateScheduledLimitRequest",
                    {json::field("id", request.id), json::field("mac", request.mac), time_slot,
                     json::field("wan_rx_rate_limit", request.wan_rx_rate_limit),
                     json::field("wan_tx_rate_limit", request.wan_tx_rate_limit)})
              : json::decode_record(body, "struct SetScheduledLimitRequest",
                                    {json::field("mac", request.mac), time_slot,
                                     json::field("wan_rx_rate_limit", request.wan_rx_rate_limit),
                                     json::field("wan_tx_rate_limit", request.wan_tx_rate_limit)});
  if (!done) return std::unexpected(done.error());

  const auto mac = parse_mac_address(request.mac);
  if (!mac) return std::unexpected(mac.error());
  // Checks run in the order MAC, start, end, then days, so only the first failure is reported.
  const auto start = parse_hh_mm(request.time_slot.start);
  if (!start) return std::unexpected(invalid_time_slot_error(start.error()));
  const auto end = parse_hh_mm(request.time_slot.end);
  if (!end) return std::unexpected(invalid_time_slot_error(end.error()));
  std::uint8_t mask = 0;
  // Duplicate days OR into the same bit. Example: days [1,1,7] give mask 0b1000001 (65); an empty
  // list gives mask 0.
  for (const auto day : request.time_slot.days) {
    if (day < 1 || day > 7) {
      return std::unexpected(invalid_time_slot_error(Error("Day must be 1-7 (Monday-Sunday)")));
    }
    mask = static_cast<std::uint8_t>(mask | (1u << (day - 1)));
  }
  return ScheduledLimit{.id = std::move(request.id),
                        .mac = *mac,
                        .start_hour = start->hour,
                        .start_min = start->minute,
                        .end_hour = end->hour,
                        .end_min = end->minute,
                        .days = mask,
                        .wan_rx_rate_limit = request.wan_rx_rate_limit,
                        .wan_tx_rate_limit = request.wan_tx_rate_limit};
}

std::size_t remove_schedule_entries_for_mac(std::vector<ScheduledLimit>& rules,
                                            const MacAddress& mac) {
  return std::erase_if(rules, [&](const ScheduledLimit& rule) { return rule.mac == mac; });
}

Result<HttpResponse> handle_get_scheduled_limits(const HttpRequest&,
                                                 const TrafficContext& traffic) {
  std::string out = R"({"status":"success","data":{"limits":[)";
  {
    std::lock_guard lock(traffic.scheduled_limits->mutex);
    const auto& rules = traffic.scheduled_limits->value;
    // About 200 bytes per rule is only a reservation estimate; the output is the same if the guess
    // is off.
    out.reserve(out.size() + rules.size() * 200);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (i > 0) out += ',';
      append_view(out, rules[i]);
    }
  }
  out += R"(]},"message":null})";
  return json_response(std::move(out));
}

Result<HttpResponse> handle_create_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  auto rule = scheduled_limit_from_body(*body, false);
  if (!rule) return std::unexpected(rule.error());
  // The id is generated here, after validation and before the lock.
  rule->id = new_uuid_v4();
  {
    std::lock_guard lock(traffic.scheduled_limits->mutex);
    auto& rules = traffic.scheduled_limits->value;
    rules.push_back(*rule);
    // The rule stays in the list when the write fails: the next good write brings the file up.
    if (auto saved = save_scheduled_limits(traffic.options.common.data_dir, rules); !saved) {
      return std::unexpected(saved.error());
    }
  }
  // Logging runs after the lock is released and uses the local copy of the rule.
  log_rule("created", *rule);
  std::string out = R"({"status":"success","data":{"id":)";
  append_json_string(out, rule->id);
  out += R"(},"message":null})";
  return json_response(std::move(out));
}

Result<HttpResponse> handle_update_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic) {
  const auto body = request_json(request);
  if (!body) return std::unexpected(body.error());
  auto rule = scheduled_limit_from_body(*body, true);
  if (!rule) return std::unexpected(rule.error());
  {
    std::lock_guard lock(traffic.scheduled_limits->mutex);
    auto& rules = traffic.scheduled_limits->value;
    // Erasing by id and then appending moves the updated rule to the end of the list; erase_if
    // removes every entry that carries the id.
    const auto removed =
        std::erase_if(rules, [&](const ScheduledLimit& r) { return r.id == rule->id; });
    if (removed == 0) {
      // The 404 returns from inside the block, which releases the lock with the list unchanged.
      return error_response(404, fmt::format("Rule with id {} not found", rule->id));
    }
    rules.push_back(*rule);
    // As with create, a failed write leaves the edited list in memory.
    if (auto saved = save_scheduled_limits(traffic.options.common.data_dir, rules); !saved) {
      return std::unexpected(saved.error());
    }
  }
  log_rule("updated", *rule);
  return success_without_data();
}

Result<HttpResponse> handle_delete_scheduled_limit(const HttpRequest& request,
                                                   const TrafficContext& traffic) {
  const auto id = decode_rule_id(request);
  if (!id) return std::unexpected(id.error());
  // A copy of the removed rule is kept so the log line written after the lock can still show it.
  ScheduledLimit gone;
  {
    std::lock_guard lock(traffic.scheduled_limits->mutex);
    auto& rules = traffic.scheduled_limits->value;
    // find_if finds one rule for the 404 test and the log copy; the erase_if below then removes
    // every rule with that id.
    const auto it = std::find_if(rules.begin(), rules.end(),
                                 [&](const ScheduledLimit& r) { return r.id == *id; });
    if (it == rules.end())
      return error_response(404, fmt::format("Rule with id {} not found", *id));
    gone = *it;
    std::erase_if(rules, [&](const ScheduledLimit& r) { return r.id == *id; });
    if (auto saved = save_scheduled_limits(traffic.options.common.data_dir, rules); !saved) {
      return std::unexpected(saved.error());
    }
  }
  logging::get(logging::kApiTraffic)
      ->info("Scheduled rate limit deleted (id: {}) for MAC: {} - Time: {} to {} (days: {})",
             gone.id, format_mac(gone.mac), format_hh_mm(gone.start_hour, gone.start_min),
             format_hh_mm(gone.end_hour, gone.end_min), format_weekday_mask(gone.days));
  return success_without_data();
}

}  // namespace mp

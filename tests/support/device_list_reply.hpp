#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/traffic_api_fixture.hpp"

// Reading GET /api/traffic/devices the way a client does, for tests that follow a device
// through the daemon's list.
namespace mp::test {

// The "d" rows of the list (with `query`, e.g. "?start_ms=1&end_ms=2"); null unless the reply
// is a 200 with the success envelope.
inline nlohmann::ordered_json device_list_rows(std::uint16_t port, std::string_view query = "") {
  const auto reply = http_call(port, "GET", "/api/traffic/devices" + std::string(query));
  if (reply.status != 200) return nullptr;
  auto body = nlohmann::ordered_json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return nullptr;
  return body["data"]["d"];
}

// The row of `mac` among `rows`; null when it is not there.
inline nlohmann::ordered_json device_row_of(const nlohmann::ordered_json& rows,
                                            std::string_view mac) {
  if (!rows.is_array()) return nullptr;
  for (const auto& row : rows) {
    if (row["mac"] == mac) return row;
  }
  return nullptr;
}

}  // namespace mp::test

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// The JSON envelope of every API body: {"status","data","message"} in this order, compact.
struct ApiResponse {
  std::string status;  // "success" or "error"
  // The endpoint's data; null when it carries nothing.
  nlohmann::ordered_json data;
  std::optional<std::string> message;
};

// {"success", nothing, no message}: the usual reply of an endpoint without data.
ApiResponse api_success();

// The compact JSON of the envelope, or an encoding error.
Result<std::string> serialize_api_response(const ApiResponse& response);

// serialize_api_response for an envelope whose data carries nothing (written as null).
Result<std::string> serialize_empty_api_response(const ApiResponse& response);

// 200 with content type application/json.
HttpResponse json_response(std::string body);

// The error envelope {"status":"error","data":null,"message":...} with the given status.
HttpResponse error_response(std::uint16_t status_code, std::string_view message);

// The plain-text 404 for a path nothing serves.
HttpResponse not_found_response();

}  // namespace mp

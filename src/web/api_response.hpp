#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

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

}  // namespace mp

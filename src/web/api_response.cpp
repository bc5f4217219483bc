/*
 * Builds the JSON text of an ApiResponse. ordered_json keeps keys in insertion order, so status,
 * data and message always appear in that order.
 */
#include "web/api_response.hpp"

namespace mp {

ApiResponse api_success() {
  return ApiResponse{"success", nullptr, std::nullopt};
}

Result<std::string> serialize_api_response(const ApiResponse& response) {
  try {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["status"] = response.status;
    envelope["data"] = response.data;
    // An absent message is written as null rather than left out.
    envelope["message"] = response.message ? nlohmann::ordered_json(*response.message) : nullptr;
    // Invalid UTF-8 in a text becomes U+FFFD rather than an exception.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Any exception from building or dumping the JSON becomes an error Result instead of escaping.
    return fail(std::string("JSON serialization failed: ") + e.what());
  }
}

Result<std::string> serialize_empty_api_response(const ApiResponse& response) {
  ApiResponse empty = response;
  empty.data = nullptr;
  return serialize_api_response(empty);
}

}  // namespace mp

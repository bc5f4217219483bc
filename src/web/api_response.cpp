#include "web/api_response.hpp"

namespace mp {
namespace {

// Used when even the error envelope cannot be encoded (note: no "data" key).
constexpr std::string_view kSerializationFailedBody =
    R"({"status":"error","message":"JSON serialization failed"})";

}  // namespace

ApiResponse api_success() {
  return ApiResponse{"success", nullptr, std::nullopt};
}

Result<std::string> serialize_api_response(const ApiResponse& response) {
  try {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
    envelope["status"] = response.status;
    envelope["data"] = response.data;
    envelope["message"] = response.message ? nlohmann::ordered_json(*response.message) : nullptr;
    // Invalid UTF-8 in a text becomes U+FFFD rather than an exception.
    return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("JSON serialization failed: ") + e.what());
  }
}

Result<std::string> serialize_empty_api_response(const ApiResponse& response) {
  ApiResponse empty = response;
  empty.data = nullptr;
  return serialize_api_response(empty);
}

HttpResponse json_response(std::string body) {
  return HttpResponse{"application/json", std::move(body), 200};
}

HttpResponse error_response(std::uint16_t status_code, std::string_view message) {
  auto body = serialize_api_response(ApiResponse{"error", nullptr, std::string(message)});
  return HttpResponse{"application/json",
                      body ? std::move(*body) : std::string(kSerializationFailedBody), status_code};
}

HttpResponse not_found_response() {
  return HttpResponse{"text/plain", "Not Found", 404};
}

}  // namespace mp

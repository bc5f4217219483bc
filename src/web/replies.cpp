/*
 * Builds the ready-made HttpResponse values that routes and connections return: JSON 200s with an
 * owned or a shared body, the JSON error envelope with any status, the plain-text 404 and the
 * shutdown 503.
 */
#include "web/replies.hpp"

#include "web/api_response.hpp"

namespace mp {
namespace {

// Used when even the error envelope cannot be encoded (note: no "data" key).
constexpr std::string_view kSerializationFailedBody =
    R"({"status":"error","message":"JSON serialization failed"})";

}  // namespace

HttpResponse json_response(std::string body) {
  return HttpResponse{"application/json", std::move(body), 200};
}

HttpResponse json_response(std::shared_ptr<const std::string> body) {
  HttpResponse response{"application/json", {}, 200};
  response.shared_body = std::move(body);
  return response;
}

HttpResponse error_response(std::uint16_t status_code, std::string_view message) {
  // When encoding the envelope fails, the fixed fallback body is sent instead, and the caller's
  // status code is kept unchanged.
  auto body = serialize_api_response(ApiResponse{"error", nullptr, std::string(message)});
  return HttpResponse{"application/json",
                      body ? std::move(*body) : std::string(kSerializationFailedBody), status_code};
}

HttpResponse not_found_response() {
  return HttpResponse{"text/plain", "Not Found", 404};
}

HttpResponse shutting_down_response() {
  return error_response(503, "Server is shutting down");
}

}  // namespace mp

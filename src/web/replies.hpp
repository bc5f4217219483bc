#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http_message.hpp"

namespace mp {

// 200 with content type application/json.
HttpResponse json_response(std::string body);

// The same for a body shared with other replies.
HttpResponse json_response(std::shared_ptr<const std::string> body);

// The error envelope {"status":"error","data":null,"message":...} with the given status.
HttpResponse error_response(std::uint16_t status_code, std::string_view message);

// The plain-text 404 for a path nothing serves.
HttpResponse not_found_response();

// 503 "Server is shutting down": for a request whose work the daemon's stop found still waiting.
HttpResponse shutting_down_response();

}  // namespace mp

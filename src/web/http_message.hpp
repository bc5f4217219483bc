#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mp {

// One parsed request, handed read-only to the handlers.
struct HttpRequest {
  // Exactly as sent: methods are compared case-sensitively.
  std::string method;
  // The target up to its first "?".
  std::string path;
  // Raw query pairs (no percent-decoding); a key sent twice keeps its last value.
  std::map<std::string, std::string> query_params;
  // Present (possibly empty) when the request held a blank line.
  std::optional<std::string> body;
};

// What a handler replies; written as the status line, Content-Type, Content-Length and body.
// The body is `shared_body` when that is set (a reply rendered once and served to many
// requests, never copied), else `body`.
struct HttpResponse {
  std::string content_type;
  std::string body;
  std::uint16_t status_code = 200;
  std::shared_ptr<const std::string> shared_body = nullptr;

  std::string_view body_text() const { return shared_body ? *shared_body : body; }
};

}  // namespace mp

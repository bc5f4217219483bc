#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/http_message.hpp"

namespace mp {

// How every reply begins, whatever its status.
inline constexpr std::string_view kStatusLineStart = "HTTP/1.1 ";

// The reason phrase of a status code; its letter case is part of the wire form.
std::string_view reason_phrase(std::uint16_t status_code);

// The whole reply as one buffer: the status line, Content-Type, Content-Length, the blank line
// and the body. No other header is ever sent.
std::string format_http_response(const HttpResponse& response);

// The same reply without its body: everything up to and including the blank line.
std::string format_http_head(const HttpResponse& response);

}  // namespace mp

/*
 * Renders an HttpResponse into its wire bytes. The head is built from the status code, its reason
 * phrase, the content type and the body length, and the full form appends the body to that head.
 */
#include "web/response_format.hpp"

#include <fmt/format.h>

namespace mp {

// A code not listed here, such as 201, still goes out, with the phrase "UNKNOWN".
std::string_view reason_phrase(std::uint16_t status_code) {
  switch (status_code) {
    case 200:
      return "OK";
    case 400:
      return "BAD REQUEST";
    case 404:
      return "Not Found";
    case 405:
      return "METHOD NOT ALLOWED";
    case 408:
      return "REQUEST TIMEOUT";
    case 409:
      return "CONFLICT";
    case 413:
      return "CONTENT TOO LARGE";
    case 500:
      return "INTERNAL SERVER ERROR";
    case 503:
      return "SERVICE UNAVAILABLE";
    default:
      return "UNKNOWN";
  }
}

std::string format_http_response(const HttpResponse& response) {
  std::string wire = format_http_head(response);
  wire += response.body_text();
  return wire;
}

std::string format_http_head(const HttpResponse& response) {
  // Content-Length is the byte size of body_text(), the same text that format_http_response
  // appends after the head.
  return fmt::format("{}{} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", kStatusLineStart,
                     response.status_code, reason_phrase(response.status_code),
                     response.content_type, response.body_text().size());
}

}  // namespace mp

/*
 * Checks the API layer's output. Envelope replies must be compact with all three keys and
 * application/json. The HTTP wire form must have only a status line, two headers and a body.
 * Reason phrases must keep their exact spelling. The hand-written JSON string escaper must match
 * nlohmann's dump with invalid UTF-8 replaced.
 */
#include "web/api_response.hpp"

#include <gtest/gtest.h>

#include "web/json_text.hpp"
#include "web/replies.hpp"
#include "web/response_format.hpp"

namespace mp {
namespace {

TEST(ApiResponse, EnvelopesAreCompactWithAllThreeKeys) {
  struct Row {
    const char* name;
    HttpResponse response;
    std::uint16_t status;
    const char* body;
  };
  const Row rows[] = {
      {"success without data", json_response(*serialize_empty_api_response(api_success())), 200,
       R"({"status":"success","data":null,"message":null})"},
      {"error with a plain message", error_response(405, "Method not allowed"), 405,
       R"({"status":"error","data":null,"message":"Method not allowed"})"},
      {"quote and control character are escaped", error_response(400, "a\"b\x01"), 400,
       R"({"status":"error","data":null,"message":"a\"b\u0001"})"},
      {"invalid UTF-8 cannot break the envelope", error_response(400, "x\xff"), 400,
       "{\"status\":\"error\",\"data\":null,\"message\":\"x\xEF\xBF\xBD\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.response.status_code, row.status);
    // Errors are JSON too, not plain text like the routing 404.
    EXPECT_EQ(row.response.content_type, "application/json");
    EXPECT_EQ(row.response.body, row.body);
  }
}

TEST(ApiResponse, WireFormHasOnlyTheStatusLineTwoHeadersAndBody) {
  struct Row {
    const char* name;
    HttpResponse response;
    const char* wire;
  };
  // 501 is absent from the phrase table, so it reads UNKNOWN. Content-Length counts the two bytes
  // of the UTF-8 sequence, not the single character they form.
  const Row rows[] = {
      {"routing 404 is plain text", not_found_response(),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot Found"},
      {"status outside the table", HttpResponse{"application/json", "{}", 501},
       "HTTP/1.1 501 UNKNOWN\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"length counts bytes, not characters", HttpResponse{"text/plain", "\xC3\xA9", 200},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_http_response(row.response), row.wire);
  }
}

TEST(ApiResponse, ReasonPhrasesKeepTheirLetterCase) {
  // The letter case is mixed across entries ("OK" and "Not Found" versus upper case) and each
  // spelling is pinned; 418 falls outside the table.
  const std::pair<std::uint16_t, const char*> rows[] = {
      {200, "OK"},
      {400, "BAD REQUEST"},
      {404, "Not Found"},
      {405, "METHOD NOT ALLOWED"},
      {408, "REQUEST TIMEOUT"},
      {409, "CONFLICT"},
      {413, "CONTENT TOO LARGE"},
      {500, "INTERNAL SERVER ERROR"},
      {503, "SERVICE UNAVAILABLE"},
      {418, "UNKNOWN"},
  };
  for (const auto& [status, phrase] : rows) {
    SCOPED_TRACE(status);
    EXPECT_EQ(reason_phrase(status), phrase);
  }
}

TEST(ApiResponse, HandWrittenStringsMatchTheLibrarysEscaping) {
  // The length-2 constructor keeps the embedded NUL, which a bare literal would end at.
  const std::string texts[] = {
      "plain",       "quote \" and \\", "\b\f\n\r\t", std::string("\x00\x1f", 2),
      "caf\xC3\xA9", "bad \xff byte",   "\x7f"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string hand;
    append_json_string(hand, text);
    // Dump arguments: no indentation, ensure_ascii off so valid UTF-8 passes through, and invalid
    // bytes replaced instead of throwing. The hand escaper must give identical bytes.
    EXPECT_EQ(hand, nlohmann::ordered_json(text).dump(
                        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace mp

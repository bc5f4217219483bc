/*
 * Checks how a raw request is split. The first line is split into method and path on runs of any
 * Unicode white space. The target splits at its first ? into path and a query of &-separated
 * pairs, each split at its first =. The body is everything after the first blank line. Query
 * pieces stay undecoded, the later of two duplicate keys wins and pieces without = are dropped,
 * while no bytes or a first line of fewer than two words is refused.
 */
#include "web/request_parser.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(RequestParser, SplitsRequestLineQueryAndBody) {
  using Params = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    std::string bytes;
    std::string method;
    std::string path;
    Params query;
    // The body is an empty string when a blank line ends the head with nothing after it, and has
    // no value when there is no blank line at all.
    std::optional<std::string> body;
  };
  const Row rows[] = {
      {"plain get", "GET /api/x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/api/x", {}, ""},
      {"duplicate key keeps the last value, piece without = ignored",
       "GET /x?a=1&b&a=2 HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {{"a", "2"}},
       ""},
      {"value split at the first =",
       "GET /x?a=b=c HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {{"a", "b=c"}},
       ""},
      {"no percent-decoding, no plus translation",
       "GET /x?k=%41+b&%62=1 HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {{"k", "%41+b"}, {"%62", "1"}},
       ""},
      {"empty key and empty value",
       "GET /x?=v&k= HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {{"", "v"}, {"k", ""}},
       ""},
      {"path stops at the first ?",
       "GET /x?a=1?b=2 HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {{"a", "1?b=2"}},
       ""},
      {"method kept as sent", "get /x HTTP/1.1\r\n\r\n", "get", "/x", {}, ""},
      {"no protocol word", "GET /x\r\n\r\n", "GET", "/x", {}, ""},
      {"runs of white space and extra words",
       "  PUT \t /x   HTTP/1.1 extra\r\n\r\n",
       "PUT",
       "/x",
       {},
       ""},
      {"any Unicode white space separates the words (no-break space, em space)",
       "GET\xC2\xA0/x\xE2\x80\x83HTTP/1.1\r\n\r\n",
       "GET",
       "/x",
       {},
       ""},
      {"no blank line: no body", "GET /x HTTP/1.1\r\n", "GET", "/x", {}, std::nullopt},
      {"body after the first blank line",
       "POST /x HTTP/1.1\r\n\r\n{\"a\":1}\r\n\r\nz",
       "POST",
       "/x",
       {},
       "{\"a\":1}\r\n\r\nz"},
      {"invalid UTF-8 in the body is replaced",
       "POST /x HTTP/1.1\r\n\r\n\xff",
       "POST",
       "/x",
       {},
       "\xEF\xBF\xBD"},
      {"line feed alone ends the request line", "GET /x HTTP/1.1\n\r\n\r\n", "GET", "/x", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_http_request(row.bytes);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // from a failed result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->method, row.method);
    EXPECT_EQ(parsed->path, row.path);
    EXPECT_EQ(parsed->query_params, row.query);
    EXPECT_EQ(parsed->body, row.body);
  }
}

TEST(RequestParser, RefusesRequestsWithoutMethodAndTarget) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Row rows[] = {
      {"no bytes", "", "Empty request"},
      {"method only", "GET\r\n\r\n", "Invalid request line"},
      {"blank first line", "\r\nGET / HTTP/1.1\r\n\r\n", "Invalid request line"},
      {"white space only", " \t \r\n", "Invalid request line"},
      {"method and no-break spaces only", "GET\xC2\xA0\xC2\xA0\r\n\r\n", "Invalid request line"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_http_request(row.bytes);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), row.error);
  }
}

// std::map orders its keys, so "a" comes first although it was given second; a value holding = is
// written as is.
TEST(RequestParser, FormatsQueryPairsInMapOrder) {
  EXPECT_EQ(format_query_params({{"b", "2"}, {"a", "x=y"}}),
            (std::vector<std::string>{"a=x=y", "b=2"}));
}

}  // namespace
}  // namespace mp

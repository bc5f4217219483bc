/*
 * Parses one complete request into its method, path, query parameters and body. Only the first
 * line and the text after the first blank line are used, and the headers between them are not
 * examined here.
 */
#include "web/request_parser.hpp"

#include "utils/text.hpp"
#include "utils/utf8.hpp"
#include "web/text_scan.hpp"

namespace mp {
namespace {

// Splits the query on '&' and each piece at its first '='. A piece without '=' is dropped, a later
// duplicate key replaces an earlier one, and nothing is percent-decoded. Example: "a=1&b&a=2"
// gives {a: "2"}.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      params.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

}  // namespace

Result<HttpRequest> parse_http_request(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string_view first_line;
  bool has_line = false;
  for_each_line(text, [&](std::string_view line) {
    first_line = line;
    has_line = true;
    return false;
  });
  if (!has_line) return fail("Empty request");
  // Words are separated by runs of any Unicode white space, as in the header scan; the text is
  // valid UTF-8 here.
  const auto words = split_whitespace(first_line);
  if (words.size() < 2) return fail("Invalid request line");

  HttpRequest request;
  request.method = std::string(words[0]);
  const auto target = words[1];
  const auto question = target.find('?');
  // For a target without '?', find returns npos, so substr keeps the whole target as the path and
  // there are no query parameters.
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    request.query_params = parse_query(target.substr(question + 1));
  // Without "\r\n\r\n" the body stays unset rather than empty, so a route that requires a body
  // refuses the request.
  if (const auto blank = text.find("\r\n\r\n"); blank != std::string::npos) {
    request.body = text.substr(blank + 4);
  }
  return request;
}

std::vector<std::string> format_query_params(const std::map<std::string, std::string>& params) {
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (const auto& [key, value] : params) texts.push_back(key + "=" + value);
  return texts;
}

}  // namespace mp

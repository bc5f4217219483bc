#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

// What came back from a POST that reached a server. The body is never read. Named apart from
// the server's HttpResponse: two records of one name in one namespace break the one-definition
// rule, and their Result<> instantiations would be merged by the linker.
struct PostReply {
  long status = 0;
};

// A JSON POST client with one time-out for the whole request (connect, send, receive).
// Only URLs written with http:// or https:// are posted; any other, and one without a scheme,
// fails like a URL that does not parse, before anything is sent.
// Connections are kept and reused across posts, also from several threads at once.
// Each post blocks: run it through `run_blocking` on the BlockingPool, never on a runtime worker.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `json_body` with "Content-Type: application/json". A reply of any status is a
  // value; the error is the transport's failure text (bad URL, refused, time-out, TLS).
  Result<PostReply> post_json(const std::string& url, std::string_view json_body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Shared;
  HttpClient(std::chrono::milliseconds timeout, std::unique_ptr<Shared> shared);

  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string format_http_status(long status);

// The URL as it may be logged, read by libcurl's URL parser: user-info and query replaced by
// "***" ("https://***@host/path?***"), the scheme in lower case, an empty path as "/". A URL
// that does not parse shows only its http(s) scheme ("http://***"), or "***".
std::string redact_url(std::string_view url);

}  // namespace mp

#include "utils/http_post.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "support/http_listener.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

TEST(RedactUrl, HidesUserInfoAndQuery) {
  struct Row {
    const char* name;
    const char* url;
    const char* expected;
  };
  const Row rows[] = {
      {"plain url unchanged", "https://example.test/events", "https://example.test/events"},
      {"user and password", "https://bob:s3cret@example.test:8443/e",
       "https://***@example.test:8443/e"},
      {"user only", "http://bob@h/x", "http://***@h/x"},
      {"query token", "http://h/e?token=abc&x=1", "http://h/e?***"},
      {"fragment kept after the query", "http://h/e?k=v#frag", "http://h/e?***#frag"},
      {"at sign in the path is not user-info", "http://h/a@b", "http://h/a@b"},
      {"both, empty path shown as /", "http://u@h?q", "http://***@h/?***"},
      {"IPv6 host and port", "http://u:p@[::1]:8080/e", "http://***@[::1]:8080/e"},
      {"scheme in lower case", "HTTPS://u:p@h/e", "https://***@h/e"},
      {"escaped slash in the password", "http://u:p%2Fw@h/e", "http://***@h/e"},
      // Written without escapes, these do not parse: nothing after the scheme is shown.
      {"at sign inside the password", "http://u:p@ss@h/x", "http://***"},
      {"slash inside the password", "http://user:pa/ss@host/e", "http://***"},
      {"hash inside the password", "https://user:pa#ss@host/e", "https://***"},
      {"no scheme", "user:secret@host:8080/hook", "***"},
      {"no scheme, no user-info", "h/e?key=1", "***"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_url(row.url), row.expected);
  }
}

TEST(FormatHttpStatus, NumberAndReason) {
  EXPECT_EQ(format_http_status(404), "404 Not Found");
  EXPECT_EQ(format_http_status(503), "503 Service Unavailable");
  EXPECT_EQ(format_http_status(599), "599 <unknown status code>");
}

TEST(HttpClient, PostsTheBodyAsJsonAndReturnsTheStatus) {
  struct Row {
    const char* name;
    int status;
  };
  const Row rows[] = {
      {"success", 200}, {"no content", 204}, {"client error", 404}, {"server error", 500}};
  auto client = HttpClient::create(2s);
  ASSERT_TRUE(client.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::HttpListener listener(row.status);
    const std::string body = R"({"ts_ms":1,"event":"online"})";
    auto response = (*client)->post_json(listener.url("/hook"), body);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, row.status);
    auto requests = listener.received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /hook HTTP/1.1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, body);
  }
}

TEST(HttpClient, TransportFailuresAreErrors) {
  std::uint16_t closed_port;
  { closed_port = test::HttpListener().port(); }
  test::HttpListener hanging(200, /*hang=*/true);
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {
      {"connection refused", fmt::format("http://127.0.0.1:{}/", closed_port)},
      {"no reply within the time-out", hanging.url("/slow")},
      {"scheme other than http and https", fmt::format("ftp://127.0.0.1:{}/", hanging.port())},
      {"file scheme", "file:///etc/hostname"},
      {"not a url", "::not a url::"},
      {"empty", ""},
      // libcurl would guess http and send the user-info as Basic credentials.
      {"no scheme", fmt::format("user:secret@127.0.0.1:{}/hook", hanging.port())},
      {"scheme-relative", fmt::format("//user:secret@127.0.0.1:{}/hook", hanging.port())},
      {"http with a bad port", "http://user:se/cret@127.0.0.1/hook"},
  };
  auto client = HttpClient::create(300ms);
  ASSERT_TRUE(client.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = (*client)->post_json(row.url, "{}");
    ASSERT_FALSE(response.has_value()) << response->status;
    EXPECT_FALSE(response.error().message().empty());
    EXPECT_EQ(response.error().message().find("secret"), std::string::npos);
  }
  // Only the hanging listener was reached: the ftp URL and the URLs without a scheme never left
  // the client.
  EXPECT_EQ(hanging.received().size(), 1u);
}

}  // namespace
}  // namespace mp

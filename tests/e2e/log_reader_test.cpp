#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogReaderServing = "HTTP server listening";
constexpr const char* kMalformedLine =
    "[ERROR marrowtide_pellmoray::web] Failed to parse HTTP request: Invalid request line";
// Each malformed request logs one line of about 90 bytes: this many fill the pipe (64 KiB) and
// whatever the daemon holds back for a slow reader several times over.
constexpr int kMalformedRequests = 8000;

// One request with a reply within `limit_seconds`; "" when none came.
std::string reply_within(std::uint16_t port, std::string_view request, int limit_seconds) {
  try {
    testing::TestConnection connection(port);
    connection.send(request);
    return connection.read_until_closed(limit_seconds);
  } catch (const std::exception&) {
    return "";
  }
}

// Asks for health `count` times, so that every event loop serves some (connections are spread
// over the loops); returns how many were answered, giving up at the first that is not.
int health_answers_in_time(std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    const auto reply =
        reply_within(port, "GET /api/v1/system/health HTTP/1.1\r\nHost: localhost\r\n\r\n", 10);
    if (!reply.starts_with("HTTP/1.1 200 OK")) return i;
  }
  return count;
}

// Sends malformed requests, each logged at error; returns how many got their 400 reply. It
// gives up at the first one that gets none.
int send_malformed_requests(std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    if (!reply_within(port, "x\r\n\r\n", 10).starts_with("HTTP/1.1 400 ")) return i;
  }
  return count;
}

// The sum of N over the "N log lines dropped" lines.
std::size_t dropped_lines_reported(const std::string& text) {
  static const std::regex kDropped(
      R"(\[WARN  marrowtide_pellmoray::system\] (\d+) log lines dropped\n)");
  std::size_t total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kDropped), end; it != end; ++it) {
    total += std::stoul((*it)[1].str());
  }
  return total;
}

// A reader of the log that stops reading (a pager held, `cat` stopped with ^Z): the pipe
// fills, yet every request is still answered, health with it, and a stop ends the daemon in
// order. A reader that comes back gets every line that was kept, in order, and the count of
// those that were not.
TEST(LogReader, AStoppedReaderHoldsUpNoRequestAndNoStop) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    bool reader_returns_before_the_stop;
  };
  const Row rows[] = {
      {"the reader comes back, then the daemon stops", true},
      {"the reader is still stopped when the daemon stops", false},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto daemon = test::start_daemon(
        test::DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kLogReaderServing)) << daemon->stderr_text();

    daemon->pause_stderr();
    EXPECT_EQ(send_malformed_requests(daemon->port(), kMalformedRequests), kMalformedRequests);
    EXPECT_EQ(health_answers_in_time(daemon->port(), 16), 16);

    if (row.reader_returns_before_the_stop) {
      daemon->resume_stderr();
      const bool reported = daemon->wait_for_line("log lines dropped", 30s);
      EXPECT_TRUE(reported) << "no count of dropped lines";
      test::stop_orderly(*daemon, SIGTERM);
      const auto text = daemon->stderr_text();
      // Every malformed request's line came, or was counted among the dropped ones.
      if (reported) {
        EXPECT_GE(daemon->count_lines(kMalformedLine) + dropped_lines_reported(text),
                  std::size_t(kMalformedRequests));
      }
      EXPECT_TRUE(text.ends_with(std::string(test::kStopped) + "\n")) << "the last lines kept";
    } else {
      daemon->send_signal(SIGTERM);
      const auto exit = daemon->wait_exit(30s);
      EXPECT_TRUE(exit.exited) << "killed after 30 s";
      EXPECT_EQ(exit.code, 0);
    }
  }
}

}  // namespace
}  // namespace mp

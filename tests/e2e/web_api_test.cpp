/*
 * End-to-end tests of the daemon's HTTP API. The first test starts the daemon on the test
 * network's host interface once for each row of module options. For each daemon it fetches health
 * and capabilities with raw GET requests through get_json and compares the JSON with that row,
 * then stops it in order before the next row starts. The second test uses a PortHolder to keep the
 * API port busy, so the daemon's web server cannot bind. It then checks that the daemon logs the
 * error and keeps running until it is stopped.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using test::DaemonLaunch;
using test::DaemonProcess;
using test::kStopped;
using test::start_daemon;
using test::stop_orderly;

// The daemon logs this prefix once its server is up, and the tests wait for it before sending any
// request.
constexpr const char* kListening = "HTTP server listening on 127.0.0.1:";
// The body of a GET, after checking the status line and the two headers.
nlohmann::ordered_json get_json(std::uint16_t port, const std::string& target) {
  const auto reply =
      testing::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", false);
  // The head ends at the first blank line, so the body starts four bytes after the match.
  const auto body_start = reply.find("\r\n\r\n");
  if (body_start == std::string::npos) {
    ADD_FAILURE() << "no reply head: " << reply;
    return nullptr;
  }
  const auto body = reply.substr(body_start + 4);
  // The whole head is compared exactly, so an extra header or a Content-Length that differs from
  // the body's byte count fails the test.
  EXPECT_EQ(reply.substr(0, body_start),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()));
  // Parsing with exceptions off turns a malformed body into a discarded value instead of throwing,
  // so the test fails on the comparisons that follow.
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

// A listener of our own on 127.0.0.1:port, holding the port for the life of the object.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The value-initialised address has port 0, so the kernel picks a free loopback port and
    // getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    // The port comes back in network byte order and is converted to host order for use in the
    // daemon's --port argument.
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  // Copies are deleted so only one object owns and closes the descriptor.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(WebApi, HealthAndCapabilitiesFollowTheEnabledModules) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  struct Row {
    const char* name;
    std::vector<std::string> module_options;
    std::string state;
    std::string data_plane;
    nlohmann::ordered_json reasons;
    nlohmann::ordered_json modules;  // the whole list: only modules that run are in it
  };
  // The traffic module brings the policy engine, which reads the kernel maps back for health;
  // without traffic there is no engine.
  const Row rows[] = {
      {"traffic only",
       {"--enable-traffic"},
       "healthy",
       "ready",
       nlohmann::ordered_json::array(),
       nlohmann::ordered_json::array({"traffic"})},
      {"connection only",
       {"--enable-connection"},
       "healthy",
       "disabled",
       nlohmann::ordered_json::array(),
       nlohmann::ordered_json::array({"connection"})},
      {"dns only",
       {"--enable-dns"},
       "healthy",
       "disabled",
       nlohmann::ordered_json::array(),
       nlohmann::ordered_json::array({"dns"})},
      {"all three",
       {"--enable-dns", "--enable-connection", "--enable-traffic"},
       "healthy",
       "ready",
       nlohmann::ordered_json::array(),
       nlohmann::ordered_json::array({"connection", "dns", "traffic"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--iface", net->host_if()};
    args.insert(args.end(), row.module_options.begin(), row.module_options.end());
    auto daemon = start_daemon(DaemonLaunch{args, true, {}});
    ASSERT_TRUE(daemon);
    // Requests are sent only after the listening line appears, so they never race the server's
    // startup.
    ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();
    const auto health = get_json(daemon->port(), "/api/v1/system/health");
    EXPECT_EQ(health["status"], "success");
    EXPECT_EQ(health["data"]["state"], row.state);
    // The pid check shows the reply came from this row's daemon, not a leftover one.
    EXPECT_EQ(health["data"]["pid"], daemon->pid());
    EXPECT_EQ(health["data"]["dataPlane"], row.data_plane);
    EXPECT_EQ(health["data"]["reasons"], row.reasons);
    const auto capabilities = get_json(daemon->port(), "/api/v1/system/capabilities");
    EXPECT_EQ(capabilities["data"]["product"], "marrowtide-pellmoray");
    EXPECT_EQ(capabilities["data"]["dataPlane"], "ebpf-tc");
    EXPECT_EQ(capabilities["data"]["modules"], row.modules);
    // Each daemon is stopped before the next row starts another on the same interface.
    stop_orderly(*daemon);
  }
}

TEST(WebApi, PortAlreadyTakenLeavesTheDaemonRunningWithoutTheApi) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  // The listener stays open for the whole test, so the daemon's bind on this port fails with
  // address in use.
  PortHolder taken;
  test::TempDir data_dir;
  auto daemon =
      start_daemon(DaemonLaunch{{"--iface", net->host_if(), "--enable-connection", "--data-dir",
                                 data_dir.path().string(), "--port", std::to_string(taken.port())},
                                false,
                                {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(
      "[ERROR marrowtide_pellmoray::command] Web server error: Address already in use (os error "
      "98)"))
      << daemon->stderr_text();
  // Still running after the failed bind: it stops in order only when asked to.
  EXPECT_EQ(::kill(daemon->pid(), 0), 0);
  // No stop line yet shows the bind failure did not start a shutdown.
  EXPECT_EQ(daemon->count_lines(kStopped), 0u);
  stop_orderly(*daemon);
}

}  // namespace
}  // namespace mp

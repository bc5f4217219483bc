// The drain's loss-free rate: DNS queries per second sent from a namespace device through a
// veth pair to the host side, where the real daemon captures them on its hooks and drains the
// ring every 10 ms. Each step sends at one rate for a few seconds, then compares the queries
// the daemon recorded (GET /api/dns/stats, "total_queries") with the queries sent. Needs root.
//
//   build/bench/bench_dns_drain_rate [seconds per step] [rate ...]
//   build/bench/bench_dns_drain_rate 3 5000 10000 15000 20000 30000

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/dns_message_builder.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"

namespace {

using namespace std::chrono;
using namespace mp::test;

int udp_socket_in(const std::string& ns) {
  int made = -1;
  std::thread([&] {
    const int ns_fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) return;
    if (::setns(ns_fd, CLONE_NEWNET) == 0) made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::close(ns_fd);
  }).join();
  return made;
}

// Frames the kernel dropped from its per-CPU receive backlogs so far (all CPUs, the second
// column of /proc/net/softnet_stat, in hex): a frame lost there never reached the capture.
std::int64_t backlog_drops() {
  std::FILE* stats = std::fopen("/proc/net/softnet_stat", "r");
  if (stats == nullptr) return -1;
  std::int64_t total = 0;
  unsigned processed = 0, dropped = 0;
  char rest[512];
  while (std::fscanf(stats, "%x %x", &processed, &dropped) == 2) {
    total += dropped;
    if (std::fgets(rest, sizeof rest, stats) == nullptr) break;
  }
  std::fclose(stats);
  return total;
}

std::int64_t recorded_queries(std::uint16_t port) {
  try {
    const auto reply = mp::testing::exchange(port, "GET /api/dns/stats HTTP/1.1\r\n\r\n", false);
    const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    return body["data"]["stats"]["total_queries"].get<std::int64_t>();
  } catch (const std::exception&) {
    return -1;
  }
}

// Sends `rate` queries a second for `seconds`, paced every half millisecond; counts the sends
// the socket refused in `refused` (those never reached the wire) and the most sent at once in
// `burst`.
std::int64_t send_at(int fd, const sockaddr_in& server, int rate, int seconds,
                     std::uint16_t& next_id, std::int64_t& refused, std::int64_t& burst) {
  std::int64_t sent = 0;
  const auto start = steady_clock::now();
  const std::int64_t total = static_cast<std::int64_t>(rate) * seconds;
  while (sent < total) {
    const auto due =
        static_cast<std::int64_t>(duration<double>(steady_clock::now() - start).count() * rate);
    // A sender that slept late catches up at once: the largest such burst is reported, since
    // a burst larger than the ring holds is lost before any drain can run.
    burst = std::max(burst, std::min(due, total) - sent);
    for (; sent < std::min(due, total); ++sent) {
      const auto query = DnsMessageBuilder().id(next_id++).question("rate.example", kDnsA).bytes();
      if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server) < 0) {
        ++refused;
      }
    }
    std::this_thread::sleep_for(microseconds(500));
  }
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (!running_as_root()) {
    std::fprintf(stderr, "needs root (namespaces, veth, eBPF)\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {5000, 10000, 15000, 20000, 30000, 50000};

  auto net = TestNetwork::create();
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().message().c_str());
    return 1;
  }
  // Nothing listens on port 53 on the host side: the queries are captured on the way in and
  // then dropped by the host's stack (an ICMP error goes back, which is not DNS).
  // The daemon gets its own data directory and a free port from the harness.
  auto daemon = DaemonProcess::start(DaemonLaunch{
      {"--iface", net->host_if(), "--enable-dns", "--dns-max-records", "100000000"}, true, {}});
  if (!daemon || !(*daemon)->wait_for_line("HTTP server listening")) {
    std::fprintf(stderr, "the daemon did not start: %s\n",
                 daemon ? (*daemon)->stderr_text().c_str() : daemon.error().message().c_str());
    return 1;
  }
  const std::uint16_t port = (*daemon)->port();
  const int fd = udp_socket_in(net->ns());
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  ::inet_pton(AF_INET, net->host_ip().c_str(), &server.sin_addr);

  std::printf("%10s %10s %10s %8s %10s %10s %10s\n", "rate/s", "sent", "recorded", "lost",
              "refused", "backlog", "max burst");
  std::uint16_t next_id = 0;
  std::int64_t before = recorded_queries(port);
  for (int rate : rates) {
    std::int64_t refused = 0, burst = 0;
    const std::int64_t drops_before = backlog_drops();
    const auto sent = send_at(fd, server, rate, seconds, next_id, refused, burst);
    // The drain takes what is in the ring every 10 ms: half a second later it has all of it.
    std::this_thread::sleep_for(500ms);
    const std::int64_t after = recorded_queries(port);
    const auto recorded = after - before;
    // refused: sends the socket refused; backlog: frames the kernel dropped before the hooks
    // (the whole machine's, so other traffic may add to it).
    std::printf("%10d %10lld %10lld %8lld %10lld %10lld %10lld\n", rate,
                static_cast<long long>(sent), static_cast<long long>(recorded),
                static_cast<long long>(sent - recorded), static_cast<long long>(refused),
                static_cast<long long>(backlog_drops() - drops_before),
                static_cast<long long>(burst));
    std::fflush(stdout);
    before = after;
  }
  ::close(fd);
  (*daemon)->send_signal(SIGINT);
  (*daemon)->wait_exit();
  return 0;
}

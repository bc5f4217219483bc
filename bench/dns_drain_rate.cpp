// The drain's loss-free rate: DNS queries per second sent from a namespace device through a
// veth pair to the host side, where the real daemon captures them on its hooks and drains the
// ring every 10 ms (earlier when the kernel wakes it, from a quarter full). Each step sends at one
// rate for a few seconds, then compares the queries the daemon recorded (GET /api/dns/stats,
// "total_queries") with the queries sent. Columns: sent, recorded, lost (sent - recorded),
// refused by the socket, skipped while the sender was not scheduled, the largest burst sent at
// once, and the kernel's receive-backlog drops over the step. Needs root.
//
//   build/bench/bench_dns_drain_rate [--poll-ms=N] [--max-records=N] [seconds per step] [rate ...]
//   build/bench/bench_dns_drain_rate 3 5000 10000 15000 20000 30000
//
// --poll-ms=N adds a client that asks for GET /api/dns/queries every N ms while the queries are
// sent (the "polls" column counts its answered requests): the list must not hold the drain up.
// --max-records sets the daemon's cap (default 100,000,000); the recorded count cannot grow
// past it, so keep it above everything the steps send together.
//   build/bench/bench_dns_drain_rate --poll-ms=50 --max-records=100000 3 15000

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

// Asks for the query list every `period` until `stop`; counts the pages that came back.
void poll_query_list(std::uint16_t port, milliseconds period, const std::atomic<bool>& stop,
                     std::atomic<std::int64_t>& answered) {
  auto next = steady_clock::now();
  while (!stop) {
    try {
      const auto reply = mp::testing::exchange(
          port, "GET /api/dns/queries HTTP/1.1\r\nConnection: close\r\n\r\n", false);
      if (reply.starts_with("HTTP/1.1 200")) ++answered;
    } catch (const std::exception&) {
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

std::int64_t recorded_queries(std::uint16_t port) {
  try {
    const auto reply = mp::testing::exchange(
        port, "GET /api/dns/stats HTTP/1.1\r\nConnection: close\r\n\r\n", false);
    const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    return body["data"]["stats"]["total_queries"].get<std::int64_t>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "statistics: %s (%s)\n", e.what(), std::strerror(errno));
    return -1;
  }
}

struct SendReport {
  std::int64_t sent = 0;     // handed to the socket and accepted
  std::int64_t refused = 0;  // refused by the socket: never on the wire
  std::int64_t skipped = 0;  // due while the sender was not running, left out (see below)
  std::int64_t burst = 0;    // the most sent at once
};

// Sends `rate` queries a second for `seconds`, paced every half millisecond. A sender that
// was not scheduled for a while (a loaded machine) would catch up with one burst, and a burst
// larger than the ring holds (about 170 frames) is lost before any drain could run: what falls
// due beyond 2 ms worth is skipped and counted instead, so that the figure is the drain's.
SendReport send_at(int fd, const sockaddr_in& server, int rate, int seconds,
                   std::uint16_t& next_id) {
  SendReport report;
  const std::int64_t max_burst = std::max(1, rate / 500);
  std::int64_t next = 0;
  const auto start = steady_clock::now();
  const std::int64_t total = static_cast<std::int64_t>(rate) * seconds;
  while (next < total) {
    const auto due = std::min(
        total,
        static_cast<std::int64_t>(duration<double>(steady_clock::now() - start).count() * rate));
    if (due - next > max_burst) {
      report.skipped += due - next - max_burst;
      next = due - max_burst;
    }
    report.burst = std::max(report.burst, due - next);
    for (; next < due; ++next) {
      const auto query = DnsMessageBuilder().id(next_id++).question("rate.example", kDnsA).bytes();
      if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                   sizeof server) < 0) {
        ++report.refused;
      } else {
        ++report.sent;
      }
    }
    std::this_thread::sleep_for(microseconds(500));
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  if (!running_as_root()) {
    std::fprintf(stderr, "needs root (namespaces, veth, eBPF)\n");
    return 1;
  }
  int poll_ms = 0;
  std::string max_records = "100000000";
  int first = 1;
  for (; first < argc && std::string(argv[first]).starts_with("--"); ++first) {
    const std::string option = argv[first];
    if (option.starts_with("--poll-ms=")) poll_ms = std::atoi(option.c_str() + 10);
    if (option.starts_with("--max-records=")) max_records = option.substr(14);
  }
  const int seconds = argc > first ? std::atoi(argv[first]) : 3;
  std::vector<int> rates;
  for (int i = first + 1; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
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
      {"--iface", net->host_if(), "--enable-dns", "--dns-max-records", max_records}, true, {}});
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

  std::printf("%8s %8s %8s %6s %8s %8s %8s %8s %6s\n", "rate/s", "sent", "recorded", "lost",
              "refused", "skipped", "burst", "backlog", "polls");
  std::uint16_t next_id = 0;
  std::int64_t before = recorded_queries(port);
  for (int rate : rates) {
    const std::int64_t drops_before = backlog_drops();
    std::atomic<bool> stop_polling = false;
    std::atomic<std::int64_t> polls = 0;
    std::thread poller;
    if (poll_ms > 0) {
      poller = std::thread(poll_query_list, port, milliseconds(poll_ms), std::cref(stop_polling),
                           std::ref(polls));
    }
    const auto report = send_at(fd, server, rate, seconds, next_id);
    stop_polling = true;
    if (poller.joinable()) poller.join();
    // The drain takes what is in the ring every 10 ms: half a second later it has all of it.
    std::this_thread::sleep_for(500ms);
    std::int64_t after = recorded_queries(port);
    // A loaded machine may miss the HTTP exchange's time limit: ask again.
    for (int retry = 0; after < 0 && retry < 5; ++retry) {
      std::this_thread::sleep_for(200ms);
      after = recorded_queries(port);
    }
    if (after < 0 || before < 0) {
      (*daemon)->send_signal(SIGINT);
      const auto ended = (*daemon)->wait_exit();
      std::printf("%8d the daemon's statistics could not be read (%s %d)\n%s\n", rate,
                  ended.exited ? "exit status" : "signal", ended.code, ended.stderr_text.c_str());
      return 1;
    }
    const auto recorded = after - before;
    // backlog: frames the kernel dropped before the hooks (the whole machine's, so other
    // traffic may add to it).
    std::printf("%8d %8lld %8lld %6lld %8lld %8lld %8lld %8lld %6lld\n", rate,
                static_cast<long long>(report.sent), static_cast<long long>(recorded),
                static_cast<long long>(report.sent - recorded),
                static_cast<long long>(report.refused), static_cast<long long>(report.skipped),
                static_cast<long long>(report.burst),
                static_cast<long long>(backlog_drops() - drops_before),
                static_cast<long long>(polls.load()));
    std::fflush(stdout);
    before = after;
  }
  ::close(fd);
  (*daemon)->send_signal(SIGINT);
  (*daemon)->wait_exit();
  return 0;
}

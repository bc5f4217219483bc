// The drain's loss-free rate: DNS queries per second sent from a namespace device through a
// veth pair to the host side, where the real daemon captures them on its hooks and drains the
// ring every 10 ms (earlier when the kernel wakes it, from a quarter full). Each step sends at one
// rate for a few seconds, then compares the queries the daemon recorded (GET /api/dns/stats,
// "total_queries") with the queries sent. Columns: sent, recorded, lost (sent - recorded),
// refused by the socket, skipped while the sender was not scheduled, the largest burst sent at
// once, and the kernel's receive-backlog drops over the step. Needs root.
//
//   build/bench/bench_dns_drain_rate [--poll-ms=N] [--max-records=N] [--prefill=N] [--responses]
//                                    [seconds per step] [rate ...]
//   build/bench/bench_dns_drain_rate 3 5000 10000 15000 20000 30000
//
// --poll-ms=N adds a client that asks for GET /api/dns/queries every N ms while the queries are
// sent (the "polls" column counts its answered requests): the list must not hold the drain up.
// --max-records sets the daemon's cap (default 100,000,000); the recorded count cannot grow
// past it, so keep it above everything the steps send together.
//   build/bench/bench_dns_drain_rate --poll-ms=50 --max-records=100000 3 15000
//
// --responses sends responses that answer no query (from port 53 of the namespace device) and
// counts the responses recorded ("total_responses") instead: each one looks for its query in
// the store. --prefill=N starts the daemon with N unanswered queries of another name loaded from
// its record file (storage on, saved once at the start only), so the store is as full as the
// cap allows before the first step:
//   build/bench/bench_dns_drain_rate --max-records=100000 --prefill=100000 --responses 3 10000
//
// --store-delay measures how soon each query is stored instead: it sends `rate` queries a second
// (3 when no rate is given) for the step's seconds, one at a time, and after each asks for the
// statistics every millisecond until the query is counted (at most 5 s). Columns: the queries
// sent, the median, 99th-percentile and largest delays, how many took over 100 ms, and how many
// were never counted. Every query is to be stored within 100 ms; a drain that waits for the
// ring's quarter-full wakeup takes seconds. The delays include one statistics request.
//   build/bench/bench_dns_drain_rate --store-delay 300 3

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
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

#include "modules/dns/capture_time.hpp"
#include "modules/dns/dns_file.hpp"
#include "support/daemon_process.hpp"
#include "support/dns_message_builder.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
using namespace mp::test;

// Writes `count` unanswered queries for another name into the daemon's record file.
bool prefill_records(const std::string& data_dir, std::uint64_t count) {
  mp::DnsRecordList records;
  for (std::uint64_t n = 0; n < count; ++n) {
    mp::DnsQueryRecord r;
    r.timestamp = static_cast<std::int64_t>(n) * 1000;
    r.domain = "prefill.example.";
    r.query_type = "A";
    r.source_ip = "192.168.1.20";
    r.destination_ip = "192.168.1.1";
    r.source_port = static_cast<std::uint16_t>(40000 + n % 20000);
    r.destination_port = 53;
    r.transaction_id = static_cast<std::uint16_t>(n);
    records.push_back(std::move(r));
  }
  const auto written =
      mp::write_dns_records(data_dir, records, count, mp::read_monotonic_epoch_ns());
  if (!written) std::fprintf(stderr, "prefill: %s\n", written.error().message().c_str());
  return written.has_value();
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

// "total_queries" or "total_responses" of the statistics.
std::int64_t recorded_count(std::uint16_t port, const char* key) {
  try {
    const auto reply = mp::testing::exchange(
        port, "GET /api/dns/stats HTTP/1.1\r\nConnection: close\r\n\r\n", false);
    const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    return body["data"]["stats"][key].get<std::int64_t>();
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
SendReport send_at(int fd, const sockaddr_in& server, int rate, int seconds, std::uint16_t& next_id,
                   bool responses) {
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
      DnsMessageBuilder message;
      message.id(next_id++);
      if (responses) message.response();
      const auto query = message.question("rate.example", kDnsA).bytes();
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

struct DelayReport {
  std::vector<double> stored_ms;  // per query counted, from its send to the count showing it
  std::int64_t lost = 0;          // not counted within the limit
};

// Sends `rate` queries a second for `seconds`, each at its own slot, and waits after each until
// the statistics count it (see --store-delay).
DelayReport measure_store_delays(int fd, const sockaddr_in& server, std::uint16_t port, int rate,
                                 int seconds, std::uint16_t& next_id) {
  DelayReport report;
  // The device's first query waits for a device table built after it (builds are a second
  // apart at most), which is the device rule's figure, not the drain's: it goes before the
  // measure, and makes the device known.
  const auto first = DnsMessageBuilder().id(next_id++).question("delay.example", kDnsA).bytes();
  std::int64_t expected = recorded_count(port, "total_queries") + 1;
  (void)::sendto(fd, first.data(), first.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server);
  for (int i = 0; i < 5000 && recorded_count(port, "total_queries") < expected; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  expected = recorded_count(port, "total_queries");
  const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / rate));
  const auto began = steady_clock::now();
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(rate) * seconds; ++i) {
    std::this_thread::sleep_until(began + i * period);
    const auto query = DnsMessageBuilder().id(next_id++).question("delay.example", kDnsA).bytes();
    const auto sent = steady_clock::now();
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server) < 0) {
      continue;
    }
    ++expected;
    std::int64_t counted = recorded_count(port, "total_queries");
    while (counted < expected && steady_clock::now() - sent < 5s) {
      std::this_thread::sleep_for(1ms);
      counted = recorded_count(port, "total_queries");
    }
    if (counted < expected) {
      ++report.lost;
      expected = counted;
      continue;
    }
    report.stored_ms.push_back(duration<double, std::milli>(steady_clock::now() - sent).count());
  }
  return report;
}

void print_store_delays(DelayReport report) {
  auto& ms = report.stored_ms;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double share) {
    return ms.empty() ? 0.0
                      : ms[static_cast<std::size_t>(share * static_cast<double>(ms.size() - 1))];
  };
  const auto over = std::count_if(ms.begin(), ms.end(), [](double d) { return d > 100.0; });
  std::printf("%8s %10s %10s %10s %8s %6s\n", "queries", "median ms", "p99 ms", "max ms", ">100ms",
              "lost");
  std::printf("%8zu %10.1f %10.1f %10.1f %8lld %6lld\n", ms.size() + report.lost, at(0.5), at(0.99),
              at(1.0), static_cast<long long>(over), static_cast<long long>(report.lost));
}

}  // namespace

int main(int argc, char** argv) {
  if (!running_as_root()) {
    std::fprintf(stderr, "needs root (namespaces, veth, eBPF)\n");
    return 1;
  }
  int poll_ms = 0;
  std::string max_records = "100000000";
  std::uint64_t prefill = 0;
  bool responses = false;
  bool store_delay = false;
  int first = 1;
  for (; first < argc && std::string(argv[first]).starts_with("--"); ++first) {
    const std::string option = argv[first];
    if (option.starts_with("--poll-ms=")) poll_ms = std::atoi(option.c_str() + 10);
    if (option.starts_with("--max-records=")) max_records = option.substr(14);
    if (option.starts_with("--prefill=")) prefill = std::strtoull(option.c_str() + 10, nullptr, 10);
    if (option == "--responses") responses = true;
    if (option == "--store-delay") store_delay = true;
  }
  const char* counted = responses ? "total_responses" : "total_queries";
  const int seconds = argc > first ? std::atoi(argv[first]) : 3;
  std::vector<int> rates;
  for (int i = first + 1; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty() && store_delay) rates = {3};
  if (rates.empty()) rates = {5000, 10000, 15000, 20000, 30000, 50000};

  auto net = TestNetwork::create();
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().message().c_str());
    return 1;
  }
  // Nothing listens on port 53 on the host side: the queries are captured on the way in and
  // then dropped by the host's stack (an ICMP error goes back, which is not DNS).
  // The daemon gets its own data directory and a free port from the harness.
  // With a prefill the data directory is the bench's own, made before the start.
  TempDir data;
  std::uint16_t port = 0;
  std::vector<std::string> arguments = {"--iface", net->host_if(), "--enable-dns",
                                        "--dns-max-records", max_records};
  if (prefill > 0) {
    if (!prefill_records(data.path().string(), prefill)) return 1;
    port = free_loopback_port();
    for (const char* word : {"--dns-enable-storage", "--dns-flush-interval", "86400"}) {
      arguments.emplace_back(word);
    }
    arguments.insert(arguments.end(),
                     {"--data-dir", data.path().string(), "--port", std::to_string(port)});
  }
  auto daemon = DaemonProcess::start(DaemonLaunch{arguments, prefill == 0, {}});
  if (!daemon || !(*daemon)->wait_for_line("HTTP server listening")) {
    std::fprintf(stderr, "the daemon did not start: %s\n",
                 daemon ? (*daemon)->stderr_text().c_str() : daemon.error().message().c_str());
    return 1;
  }
  if (prefill == 0) port = (*daemon)->port();
  // The save right after the start writes the loaded records once; the steps begin after it.
  if (prefill > 0) std::this_thread::sleep_for(2s);
  auto socket = net->socket_in_ns(SOCK_DGRAM);
  if (!socket) {
    std::fprintf(stderr, "no socket in the namespace: %s\n", socket.error().message().c_str());
    return 1;
  }
  const int fd = socket->get();
  if (responses) {
    // Responses come from the server's port 53 of the namespace.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "cannot bind port 53 in the namespace: %s\n", std::strerror(errno));
      return 1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  // Responses go to a client port of the host side, queries to its port 53.
  server.sin_port = htons(responses ? 40000 : 53);
  ::inet_pton(AF_INET, net->host_ip().c_str(), &server.sin_addr);
  if (prefill > 0) {
    std::printf("store before the first step: %lld queries\n",
                static_cast<long long>(recorded_count(port, "total_queries")));
  }

  if (store_delay && !responses) {
    std::uint16_t delay_id = 0;
    print_store_delays(measure_store_delays(fd, server, port, rates.front(), seconds, delay_id));
    (*daemon)->send_signal(SIGINT);
    (*daemon)->wait_exit();
    return 0;
  }

  std::printf("%8s %8s %8s %6s %7s %8s %8s %8s %8s %6s\n", "rate/s", "sent", "recorded", "lost",
              "kept%", "refused", "skipped", "burst", "backlog", "polls");
  std::uint16_t next_id = 0;
  std::int64_t before = recorded_count(port, counted);
  for (int rate : rates) {
    const std::int64_t drops_before = backlog_drops();
    std::atomic<bool> stop_polling = false;
    std::atomic<std::int64_t> polls = 0;
    std::thread poller;
    if (poll_ms > 0) {
      poller = std::thread(poll_query_list, port, milliseconds(poll_ms), std::cref(stop_polling),
                           std::ref(polls));
    }
    const auto report = send_at(fd, server, rate, seconds, next_id, responses);
    stop_polling = true;
    if (poller.joinable()) poller.join();
    // The drain takes what is in the ring every 10 ms: half a second later it has all of it.
    std::this_thread::sleep_for(500ms);
    std::int64_t after = recorded_count(port, counted);
    // A loaded machine may miss the HTTP exchange's time limit: ask again.
    for (int retry = 0; after < 0 && retry < 5; ++retry) {
      std::this_thread::sleep_for(200ms);
      after = recorded_count(port, counted);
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
    std::printf("%8d %8lld %8lld %6lld %7.1f %8lld %8lld %8lld %8lld %6lld\n", rate,
                static_cast<long long>(report.sent), static_cast<long long>(recorded),
                static_cast<long long>(report.sent - recorded),
                report.sent > 0
                    ? 100.0 * static_cast<double>(recorded) / static_cast<double>(report.sent)
                    : 0.0,
                static_cast<long long>(report.refused), static_cast<long long>(report.skipped),
                static_cast<long long>(report.burst),
                static_cast<long long>(backlog_drops() - drops_before),
                static_cast<long long>(polls.load()));
    std::fflush(stdout);
    before = after;
  }
  (*daemon)->send_signal(SIGINT);
  (*daemon)->wait_exit();
  return 0;
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/device_task.hpp"
#include "e2e/daemon_steps.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "ebpf/tc_hook.hpp"
#include "support/device_list_reply.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/frame_builder.hpp"
#include "support/hook_state.hpp"
#include "support/netns.hpp"
#include "support/policy_requests.hpp"
#include "support/quiet_network.hpp"
#include "support/raw_frame_sender.hpp"
#include "support/tcp_upload.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace counter_table_test {

using namespace std::chrono_literals;

constexpr std::size_t kTableEntries = WEMB_DEVICE_ENTRIES;
// How hard the guest forging MACs sprays: from how many senders, how many frames a second in all.
struct SprayPace {
  int senders = 1;
  double rate = 0;
};
// Enough to fill the table and keep it full of strangers.
constexpr SprayPace kSteadySpray{1, 2'000};
// Enough that an entry the daemon frees goes to a new MAC within a few of the daemon's map
// calls, yet not so many that one such MAC comes within every single call.
constexpr SprayPace kFastSpray{3, 1'000'000};

// A UDP socket on the host side that takes the spray and never reads it: the host has a
// receiver, so it answers nothing, and the device's own MAC gets no byte from the spray.
Result<OwnedFd> silent_udp_receiver(const std::string& ip, std::uint16_t& port) {
  OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(os_error("udp socket", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("bind udp socket to " + ip, errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Frames from inside the LAN with the device's own source address and a fresh random unicast
// source MAC each, as a guest that forges its MAC sends them: each new MAC takes an entry of
// the counter table where there is room. The senders share `rate`, in small batches, until
// stopped, at most two minutes.
class MacSpray {
 public:
  MacSpray(std::vector<test::RawFrameSender> senders, double rate, MacAddress router,
           const std::string& source, const std::string& target, std::uint16_t port)
      : senders_(std::move(senders)), rate_(rate) {
    MacAddress any{};
    frame_ =
        test::Frame().eth(any, router).ipv4(source, target).udp(40000, port).payload(32).bytes();
    for (std::size_t n = 0; n < senders_.size(); ++n) {
      threads_.emplace_back([this, n] { run(senders_[n], n); });
    }
  }
  ~MacSpray() { stop(); }
  MacSpray(const MacSpray&) = delete;
  MacSpray& operator=(const MacSpray&) = delete;

  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  static constexpr std::size_t kBatch = 16;

  void run(const test::RawFrameSender& sender, std::size_t n) {
    std::mt19937_64 random(static_cast<std::uint64_t>(::getpid()) * 131 + n);
    std::vector<std::vector<std::uint8_t>> batch(kBatch, frame_);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(kBatch * senders_.size()) / rate_));
    auto next = std::chrono::steady_clock::now();
    const auto until = next + 120s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      for (auto& frame : batch) {
        const std::uint64_t bits = random();
        for (std::size_t i = 0; i < 6; ++i) {
          frame[6 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
        }
        frame[6] = static_cast<std::uint8_t>((frame[6] & 0xfc) | 0x02);  // local, unicast
      }
      if (const auto went = sender.send_all(batch)) sent_ += *went;
      next += period;
      const auto now = std::chrono::steady_clock::now();
      if (next > now) {
        std::this_thread::sleep_until(next);
      } else if (now - next > 10ms) {
        next = now;
      }
    }
  }

  std::vector<test::RawFrameSender> senders_;
  double rate_;
  std::vector<std::uint8_t> frame_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// `count` senders into the LAN from the device's namespace.
Result<std::vector<test::RawFrameSender>> open_senders(const test::TestNetwork& net, int count) {
  std::vector<test::RawFrameSender> senders;
  for (int n = 0; n < count; ++n) {
    auto sender = test::RawFrameSender::open(net.ns(), net.ns_if());
    if (!sender) return std::unexpected(sender.error());
    senders.push_back(std::move(*sender));
  }
  return senders;
}

// A blocking daily quota of `limit_bytes` for each of `devices`.
nlohmann::ordered_json quota_policies(const std::vector<MacAddress>& devices,
                                      std::uint64_t limit_bytes) {
  auto policies = nlohmann::ordered_json::array();
  for (const MacAddress& device : devices) {
    policies.push_back({{"device", {{"kind", "mac"}, {"value", format_mac(device)}}},
                        {"quota",
                         {{"enabled", true},
                          {"period", "day"},
                          {"limitBytes", limit_bytes},
                          {"action", "block"}}}});
  }
  return policies;
}

nlohmann::ordered_json quota_policy(const MacAddress& device, std::uint64_t limit_bytes) {
  return quota_policies({device}, limit_bytes);
}

bool has_reason_starting(const nlohmann::ordered_json& health, const std::string& prefix) {
  if (!health.is_object() || !health["reasons"].is_array()) return false;
  for (const auto& reason : health["reasons"]) {
    if (reason.is_string() && reason.get<std::string>().starts_with(prefix)) return true;
  }
  return false;
}

// The daemon counting traffic on the network's interface, and the kernel's counter table it
// made, read through the classifier that holds it.
struct CountingDaemon {
  std::unique_ptr<test::DaemonProcess> daemon;
  OwnedFd table_fd;
  std::optional<MapView<MacAddress, TrafficCounters>> table;

  std::size_t entries() const { return table->keys().value_or(std::vector<MacAddress>{}).size(); }
};

void start_counting_daemon(const test::TestNetwork& net, CountingDaemon& counting) {
  counting.daemon = test::start_daemon({{"--iface", net.host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(counting.daemon);
  ASSERT_TRUE(counting.daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
      << counting.daemon->stderr_text();
  const auto program = test::tcx_program_id(net.host_if(), TcHook::ingress, "wemb_ingress");
  ASSERT_NE(program, 0u);
  auto table_fd = test::program_map(program, "WEMB_TRAFFIC");
  ASSERT_TRUE(table_fd.has_value()) << table_fd.error().message();
  counting.table_fd = std::move(*table_fd);
  counting.table.emplace(counting.table_fd.get(), "WEMB_TRAFFIC", kTableEntries);
}

// A blocking quota of 200 kB a day applied to the device of `net` stops the upload it starts
// at once at the threshold. The packet that crosses the threshold passes, and packets of up to
// 64 KiB handled at that instant on two CPUs may both pass.
void expect_blocked_at_a_quota_applied_now(const test::TestNetwork& net, const std::string& wan,
                                           const test::TcpSink& sink, std::uint16_t port) {
  constexpr std::uint64_t kQuotaBytes = 200'000;
  const auto applied = test::plan_and_apply(
      port, test::policy_mutation(0, "quota", quota_policy(net.ns_mac(), kQuotaBytes)));
  ASSERT_EQ(applied.status, 200) << applied.body.dump();
  const std::size_t before = sink.received();
  const auto blocked = test::upload_from_ns(net, wan, sink.port(), 3'000'000, 3s);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  const std::size_t passed = sink.received() - before;
  EXPECT_FALSE(blocked->delivered) << passed << " bytes passed";
  EXPECT_LE(passed, kQuotaBytes + 2 * 64 * 1024);
}

// The device of `net` has just appeared beside a full table: it is given a counter entry
// within a device refresh plus a cycle, an upload of its is counted in its row, and a blocking
// quota applied to it then stops its next upload at the threshold.
void expect_counted_and_blocked_at_its_quota(const test::TestNetwork& net, const std::string& wan,
                                             const test::TcpSink& sink, std::uint16_t port,
                                             const MapView<MacAddress, TrafficCounters>& table) {
  const auto device = net.ns_mac();
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto entry = table.lookup(device);
        return entry && entry->has_value();
      },
      kDeviceTaskPeriod + 10s))
      << "the device has no counter entry among "
      << table.keys().value_or(std::vector<MacAddress>{}).size();

  constexpr std::size_t kSent = 200'000;
  const auto upload = test::upload_from_ns(net, wan, sink.port(), kSent, 30s);
  ASSERT_TRUE(upload.has_value()) << upload.error().message();
  ASSERT_TRUE(upload->delivered);
  nlohmann::ordered_json row;
  EXPECT_TRUE(test::eventually(
      [&] {
        row = test::device_row_of(test::device_list_rows(port), format_mac(device));
        return row.is_object() && row["w_tx_b"].get<std::uint64_t>() >= kSent;
      },
      15s))
      << "the device's row after an upload of " << kSent << " bytes: " << row.dump();
  expect_blocked_at_a_quota_applied_now(net, wan, sink, port);
}

// A test LAN with a WAN address, a TCP sink and a silent UDP receiver there, the daemon
// counting, and a guest in the LAN forging source MACs from several senders, which has filled
// the counter table and goes on. Members end in reverse order: the spray first.
struct SprayedTable {
  std::optional<test::TestNetwork> net;
  std::string wan;
  std::unique_ptr<test::TcpSink> sink;
  std::optional<OwnedFd> receiver;
  CountingDaemon counting;
  std::unique_ptr<MacSpray> spray;
};

void open_sprayed_table(SprayedTable& sprayed, SprayPace pace) {
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  sprayed.net.emplace(std::move(*net));
  auto wan = sprayed.net->add_wan_address();
  ASSERT_TRUE(wan.has_value()) << wan.error().message();
  sprayed.wan = *wan;
  auto sink = test::TcpSink::open(sprayed.wan);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  sprayed.sink = std::move(*sink);
  std::uint16_t spray_port = 0;
  auto receiver = silent_udp_receiver(sprayed.wan, spray_port);
  ASSERT_TRUE(receiver.has_value()) << receiver.error().message();
  sprayed.receiver.emplace(std::move(*receiver));

  ASSERT_NO_FATAL_FAILURE(start_counting_daemon(*sprayed.net, sprayed.counting));
  auto senders = open_senders(*sprayed.net, pace.senders);
  ASSERT_TRUE(senders.has_value()) << senders.error().message();
  sprayed.spray =
      std::make_unique<MacSpray>(std::move(*senders), pace.rate, sprayed.net->host_mac(),
                                 sprayed.net->ns_ip(), sprayed.wan, spray_port);
  ASSERT_TRUE(test::eventually([&] { return sprayed.counting.entries() == kTableEntries; }))
      << "the spray did not fill the table: " << sprayed.counting.entries() << " entries after "
      << sprayed.spray->sent() << " frames";
}

// A guest that forges source MACs fills the kernel's counter table with MACs that are no
// device, and keeps at it while a real device appears. The daemon reports the full table, the
// device is given a counter entry within one device refresh plus a cycle and is counted from
// then on, and a blocking quota applied to it blocks at its threshold.
TEST(CounterTable, DevicesAndTheirQuotasKeepWorkingUnderASprayOfStrangerMacs) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  SprayedTable sprayed;
  ASSERT_NO_FATAL_FAILURE(open_sprayed_table(sprayed, kSteadySpray));
  auto& net = *sprayed.net;
  auto& daemon = sprayed.counting.daemon;
  const auto port = daemon->port();

  nlohmann::ordered_json health;
  EXPECT_TRUE(test::eventually(
      [&] {
        health = test::json_call(port, "GET", "/api/v1/system/health").body["data"];
        return health["state"] == "degraded" &&
               has_reason_starting(health, "the counter table is full: ");
      },
      10s))
      << health.dump();
  EXPECT_TRUE(daemon->wait_for_line("The counter table is full", 10s));

  // The device appears (its first ping makes it a neighbour of the router) while the spray
  // goes on; the bytes of that ping may go uncounted.
  ASSERT_TRUE(net.ping_until_answered());
  expect_counted_and_blocked_at_its_quota(net, sprayed.wan, *sprayed.sink, port,
                                          *sprayed.counting.table);

  sprayed.spray->stop();
  test::stop_orderly(*daemon);
}

// Under the spray, an apply gives blocking quotas to the device, which has sent nothing, and
// in the same write to MACs of devices not seen yet that come before it. The spray takes an
// entry the daemon frees as soon as it can, yet every one of those MACs has its entry when the
// apply answers, and the device's upload, started at once, stops at its threshold.
TEST(CounterTable, MacsGivenAQuotaUnderASprayHaveTheirEntriesWhenTheApplyAnswers) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  SprayedTable sprayed;
  ASSERT_NO_FATAL_FAILURE(open_sprayed_table(sprayed, kFastSpray));
  auto& net = *sprayed.net;
  const auto& table = *sprayed.counting.table;
  const auto has_entry = [&](const MacAddress& mac) {
    const auto entry = table.lookup(mac);
    return entry && entry->has_value();
  };
  ASSERT_FALSE(has_entry(net.ns_mac())) << "the device was counted before it sent anything";

  std::vector<MacAddress> given;
  for (std::uint8_t n = 1; n <= 7; ++n) given.push_back({0x00, 0x00, 0x00, 0x00, 0xee, n});
  given.push_back(net.ns_mac());
  constexpr std::uint64_t kQuotaBytes = 200'000;
  const auto sprayed_before = sprayed.spray->sent();
  const auto apply_start = std::chrono::steady_clock::now();
  const auto applied =
      test::plan_and_apply(sprayed.counting.daemon->port(),
                           test::policy_mutation(0, "quota", quota_policies(given, kQuotaBytes)));
  const std::chrono::duration<double> apply_took = std::chrono::steady_clock::now() - apply_start;
  const auto spray_rate =
      static_cast<double>(sprayed.spray->sent() - sprayed_before) / apply_took.count();
  ASSERT_EQ(applied.status, 200) << applied.body.dump();
  std::vector<std::string> without_entry;
  for (const MacAddress& mac : given) {
    if (!has_entry(mac)) without_entry.push_back(format_mac(mac));
  }
  const std::size_t before = sprayed.sink->received();
  const auto blocked = test::upload_from_ns(net, sprayed.wan, sprayed.sink->port(), 3'000'000, 3s);
  ASSERT_TRUE(blocked.has_value()) << blocked.error().message();
  const std::size_t passed = sprayed.sink->received() - before;
  EXPECT_TRUE(without_entry.empty())
      << "without an entry after the apply: " << fmt::format("{}", fmt::join(without_entry, ", "))
      << " (the spray at " << static_cast<std::uint64_t>(spray_rate) << " frames/s)";
  EXPECT_FALSE(blocked->delivered) << passed << " bytes passed";
  EXPECT_LE(passed, kQuotaBytes + 2 * 64 * 1024);

  sprayed.spray->stop();
  test::stop_orderly(*sprayed.counting.daemon);
}

// `ip` as the real tool, except that the first `ip -6 neigh show` (start-up's) lists `count`
// more reachable neighbours after the real ones: hosts that send nothing, more than the counter
// table holds, which the device table learns at start-up and keeps. Silent, their entries are
// gone from every later listing, so they are offline devices, not online ones.
void write_crowded_neighbour_tool(const std::filesystem::path& dir,
                                  const std::filesystem::path& real_ip, std::string_view iface,
                                  int count) {
  std::string crowd;
  for (int n = 0; n < count; ++n) {
    crowd += fmt::format("fd00:ee::{:x} dev {} lladdr 02:ee:00:00:{:02x}:{:02x} REACHABLE\n", n + 1,
                         iface, n >> 8, n & 0xff);
  }
  test::write_file(dir / "crowd", crowd);
  test::write_tool(
      dir, "ip",
      fmt::format("#!/bin/sh\n"
                  "if [ \"$1 $2 $3\" = '-6 neigh show' ]; then\n"
                  "  '{0}' \"$@\" || exit\n"
                  "  mkdir '{2}' 2>/dev/null || exit 0\n"
                  "  exec cat '{1}'\n"
                  "fi\n"
                  "exec '{0}' \"$@\"\n",
                  real_ip.string(), (dir / "crowd").string(), (dir / "crowd-listed").string()));
}

// The device table holds 1,100 silent neighbours, more than the counter table, and a real
// device then appears: it is given an entry within a device refresh plus a cycle and counted,
// and a blocking quota applied to it blocks at its threshold. While no device waits for an
// entry, health gives no reason about the table.
// A test LAN with a WAN address and a TCP sink there, an `ip` that crowds the device table with
// 1,100 silent neighbours, and the daemon counting, its counter table full of them. Members end
// in reverse order: the daemon first.
struct CrowdedTable {
  std::optional<test::TestNetwork> net;
  std::string wan;
  std::unique_ptr<test::TcpSink> sink;
  test::TempDir tools;
  std::optional<test::PathPrefix> path;
  CountingDaemon counting;
};

void open_crowded_table(CrowdedTable& crowded) {
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  crowded.net.emplace(std::move(*net));
  auto wan = crowded.net->add_wan_address();
  ASSERT_TRUE(wan.has_value()) << wan.error().message();
  crowded.wan = *wan;
  auto sink = test::TcpSink::open(crowded.wan);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  crowded.sink = std::move(*sink);
  const auto real_ip = test::find_on_path("ip");
  ASSERT_FALSE(real_ip.empty());
  write_crowded_neighbour_tool(crowded.tools.path(), real_ip, crowded.net->host_if(), 1'100);
  crowded.path.emplace(crowded.tools.path());
  ASSERT_NO_FATAL_FAILURE(start_counting_daemon(*crowded.net, crowded.counting));
  ASSERT_TRUE(test::eventually([&] { return crowded.counting.entries() == kTableEntries; }))
      << "the silent devices did not fill the table: " << crowded.counting.entries() << " entries";
}

TEST(CounterTable, ADeviceAndItsQuotaWorkInATableFullOfSilentDevices) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  CrowdedTable crowded;
  ASSERT_NO_FATAL_FAILURE(open_crowded_table(crowded));
  auto& net = *crowded.net;
  auto& daemon = crowded.counting.daemon;
  const auto port = daemon->port();

  // The device appears: its first ping makes it an online neighbour of the router. The table
  // has no room, so the kernel cannot count it before the device task learns it.
  ASSERT_TRUE(net.ping_until_answered());
  expect_counted_and_blocked_at_its_quota(net, crowded.wan, *crowded.sink, port,
                                          *crowded.counting.table);

  nlohmann::ordered_json health;
  EXPECT_TRUE(test::eventually([&] {
    health = test::json_call(port, "GET", "/api/v1/system/health").body["data"];
    return health.is_object() && !has_reason_starting(health, "the counter table is full: ");
  })) << health.dump();
  test::stop_orderly(*daemon);
}

// In a table full of silent devices, a MAC the kernel has never counted (its device has sent
// nothing yet) is given a blocking quota and its device uploads the moment the apply answers:
// the apply claimed the MAC's entry before it answered, so the upload is counted from its first
// byte and stops at the threshold, with no keeper pass in between.
TEST(CounterTable, AMacGivenAQuotaInAFullTableIsCountedFromTheApply) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  CrowdedTable crowded;
  ASSERT_NO_FATAL_FAILURE(open_crowded_table(crowded));
  auto& net = *crowded.net;
  const auto entry = crowded.counting.table->lookup(net.ns_mac());
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  ASSERT_FALSE(entry->has_value()) << "the device was counted before it sent anything";

  expect_blocked_at_a_quota_applied_now(net, crowded.wan, *crowded.sink,
                                        crowded.counting.daemon->port());
  test::stop_orderly(*crowded.counting.daemon);
}

}  // namespace counter_table_test
}  // namespace mp

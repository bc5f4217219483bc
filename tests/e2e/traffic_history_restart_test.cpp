// The hour in progress across a restart of the real daemon: every byte of a device's totals is
// in its history, so a restart never lowers them; a deleted device's hour stays deleted even when
// the daemon dies right after the reply, and a device that sleeps through the restart finds its
// hour again when it comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/device_list_reply.hpp"
#include "support/echo_requests.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/one_clock_hour.hpp"
#include "support/quiet_network.hpp"
#include "support/stored_hour.hpp"
#include "support/temp_dir.hpp"
#include "support/traffic_api_fixture.hpp"
#include "utils/mac.hpp"

namespace mp::traffic_history_restart_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kPayload = 1400;
constexpr std::uint64_t kIpLength = kPayload + 8 + 20;  // ICMP and IPv4 headers
constexpr int kPings = 20;

// The daemon with storage on `data` and the port it serves on.
struct Daemon {
  std::unique_ptr<test::DaemonProcess> process;
  std::uint16_t port = 0;

  explicit operator bool() const { return process != nullptr; }
  test::DaemonProcess* operator->() const { return process.get(); }
};

constexpr std::string_view kListening = "HTTP server listening on 127.0.0.1:";

// Checkpoints come only at the hour (unless `checkpoint_every` seconds is given), so that what
// accumulator.json holds between them is what the test put there. Returns once the daemon's log
// shows `ready`.
Daemon start(const test::TestNetwork& net, const fs::path& data,
             std::string_view ready = kListening, std::string_view checkpoint_every = "3600") {
  const std::uint16_t port = test::free_loopback_port();
  auto daemon = test::start_daemon(
      test::DaemonLaunch{{"--iface", net.host_if(), "--enable-traffic", "--traffic-enable-storage",
                          "--traffic-flush-interval", std::string(checkpoint_every), "--data-dir",
                          data.string(), "--port", std::to_string(port), "--log-level", "debug"},
                         false,
                         {}});
  if (daemon && !daemon->wait_for_line(ready)) {
    ADD_FAILURE() << daemon->stderr_text();
    return {};
  }
  return {std::move(daemon), port};
}

// The LAN bytes the device has sent, as the device list shows them; null without a row.
std::optional<std::uint64_t> sent_bytes(const Daemon& daemon, const MacAddress& mac) {
  const Json row = test::device_row_of(test::device_list_rows(daemon.port), format_mac(mac));
  if (!row.is_object()) return std::nullopt;
  return row["l_tx_b"].get<std::uint64_t>();
}

// Waits until the device list shows at least `at_least` LAN bytes sent by the device.
std::optional<std::uint64_t> wait_for_sent(const Daemon& daemon, const MacAddress& mac,
                                           std::uint64_t at_least) {
  std::optional<std::uint64_t> sent;
  test::eventually([&] {
    sent = sent_bytes(daemon, mac);
    return sent && *sent >= at_least;
  });
  return sent;
}

// What the device sent in the hour it made.
struct SentInTheHour {
  std::uint64_t arrived = 0;  // the bytes of its echo requests that reached the router
  std::uint64_t listed = 0;   // the totals the device list showed then
};

// The device makes itself known with an answered ping, then sends kPings more requests: all of
// those that reach the router fall in its hour in progress, which starts at the totals of the
// cycle that first saw the device.
std::optional<SentInTheHour> make_an_hour(const test::TestNetwork& net, const Daemon& daemon) {
  auto pings = test::EchoRequests::open(net, kPayload);
  if (!pings) {
    ADD_FAILURE() << pings.error().message();
    return std::nullopt;
  }
  if (const auto answered = pings->until_answered(); !answered) {
    ADD_FAILURE() << answered.error().message();
    return std::nullopt;
  }
  if (!wait_for_sent(daemon, net.ns_mac(), pings->arrived_bytes())) return std::nullopt;
  if (const auto sent = pings->send(kPings); !sent) {
    ADD_FAILURE() << sent.error().message();
    return std::nullopt;
  }
  const auto listed = wait_for_sent(daemon, net.ns_mac(), pings->arrived_bytes());
  if (!listed || *listed < pings->arrived_bytes()) return std::nullopt;
  return SentInTheHour{pings->arrived_bytes(), *listed};
}

// A daemon on a fresh data directory of a quiet test LAN, in which the device has made an hour.
struct MadeHour {
  std::optional<test::TestNetwork> net;
  test::TempDir data;
  Daemon daemon;
  std::uint64_t sent = 0;     // the totals the device list shows then
  std::uint64_t arrived = 0;  // the bytes of the device's echo requests that reached the router
};

void start_and_make_an_hour(MadeHour& made) {
  ASSERT_TRUE(test::wait_for_room_in_the_hour()) << "the hour it makes must not end meanwhile";
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net) << net.error().message();
  made.net.emplace(std::move(*net));
  made.daemon = start(*made.net, made.data.path());
  ASSERT_TRUE(made.daemon);
  const auto sent = make_an_hour(*made.net, made.daemon);
  ASSERT_TRUE(sent) << made.daemon->stderr_text();
  made.sent = sent->listed;
  made.arrived = sent->arrived;
}

// The LAN bytes sent in the hour in progress that accumulator.json holds for the MAC, if any.
std::optional<std::uint64_t> stored_hour_sent(const fs::path& data, const MacAddress& mac) {
  const auto hour = test::stored_hour(data, mac);
  if (!hour) return std::nullopt;
  return hour->lan_tx;
}

// Whether a start on the data directory as it stands would restore an hour in progress of the
// MAC, as the daemon's own loader reads the files.
bool hour_a_start_restores(const fs::path& data, const MacAddress& mac) {
  LongTermStore restarted(data / "metrics" / "longterm", kLongTermCapacity, 600);
  load_accumulators(restarted);
  return restarted.accumulators.copy().contains(mac);
}

// What a start finds when the device slept through the restart.
struct AsleepAtRestart {
  std::uint64_t hour = 0;  // the LAN bytes sent in the stored hour in progress
  Daemon daemon;           // started again on the same data directory
};

// The device makes an hour, which the stop checkpoints, and sleeps through the restart (the
// neighbour table forgets it): the next start finds its hour in progress but no device for it.
void restart_while_asleep(const test::TestNetwork& net, const fs::path& data,
                          AsleepAtRestart& restart) {
  const MacAddress mac = net.ns_mac();
  auto first = start(net, data);
  ASSERT_TRUE(first);
  const auto sent = make_an_hour(net, first);
  ASSERT_TRUE(sent) << first->stderr_text();
  test::stop_orderly(*first.process);
  const auto hour = stored_hour_sent(data, mac);
  ASSERT_EQ(hour.value_or(0), sent->arrived)
      << "the stop checkpointed the hour: every byte the device sent, once";
  restart.hour = *hour;

  ASSERT_TRUE(test::run_checked({"ip", "neigh", "flush", "dev", net.host_if()}));
  restart.daemon = start(net, data);
  ASSERT_TRUE(restart.daemon);
  EXPECT_TRUE(restart.daemon->wait_for_line("Restored baseline for "))
      << restart.daemon->stderr_text();
  EXPECT_FALSE(sent_bytes(restart.daemon, mac)) << "asleep: not in the table";
}

// The device's hour is checkpointed, the device deleted, and the daemon killed outright right
// after the reply. It starts again with the device still in the neighbour table: the deleted
// hour must not come back with it.
TEST(TrafficHistoryRestart, ADeletedDevicesHourStaysDeletedAfterACrash) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  MadeHour made;
  ASSERT_NO_FATAL_FAILURE(start_and_make_an_hour(made));
  auto& net = made.net;
  auto& data = made.data;
  auto& first = made.daemon;
  const MacAddress mac = net->ns_mac();
  EXPECT_EQ(test::http_call(first.port, "POST", "/api/traffic/persist").status, 200);
  ASSERT_EQ(stored_hour_sent(data.path(), mac).value_or(0), made.sent)
      << "the checkpoint holds the device's hour";

  const auto removed = test::http_call(first.port, "DELETE", "/api/traffic/devices",
                                       fmt::format(R"({{"mac":"{}"}})", format_mac(mac)));
  ASSERT_EQ(removed.status, 200) << removed.body;
  first->send_signal(SIGKILL);
  EXPECT_EQ(first->wait_exit().code, SIGKILL);
  EXPECT_FALSE(hour_a_start_restores(data.path(), mac))
      << "the reply came once no start could bring the hour back";

  auto second = start(*net, data.path());
  ASSERT_TRUE(second);
  std::optional<std::uint64_t> after;
  ASSERT_TRUE(test::eventually([&] { return (after = sent_bytes(second, mac)).has_value(); }))
      << "the neighbour table still holds the device: " << second->stderr_text();
  EXPECT_LT(*after, kIpLength) << "no byte of the deleted hour came back";
  test::stop_orderly(*second.process);
  EXPECT_FALSE(stored_hour_sent(data.path(), mac).value_or(0) >= kIpLength);
}

// The device sleeps through a restart (the neighbour table forgot it): start-up finds its hour in
// progress but no device for it. When it comes back, its totals and its hour go on from there.
TEST(TrafficHistoryRestart, ADeviceAbsentAtRestartComesBackToItsHour) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  ASSERT_TRUE(test::wait_for_room_in_the_hour()) << "the hour it makes must not end meanwhile";
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net) << net.error().message();
  test::TempDir data;
  const MacAddress mac = net->ns_mac();

  AsleepAtRestart restart;
  ASSERT_NO_FATAL_FAILURE(restart_while_asleep(*net, data.path(), restart));
  const std::uint64_t hour = restart.hour;
  Daemon& second = restart.daemon;

  constexpr int kMorePings = 5;
  auto more = test::EchoRequests::open(*net, kPayload);
  ASSERT_TRUE(more) << more.error().message();
  const auto sent = more->send(kMorePings);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto back = wait_for_sent(second, mac, hour + more->arrived_bytes());
  ASSERT_TRUE(back) << second->stderr_text();
  EXPECT_GE(*back, hour + more->arrived_bytes()) << "the totals go on from the history";
  // Exactly: the stored hour counted once, then the new pings.
  EXPECT_LE(*back, hour + more->arrived_bytes()) << "the stored hour counted twice";
  EXPECT_EQ(test::http_call(second.port, "POST", "/api/traffic/persist").status, 200);
  // The pings counted by the cycle that brought the device back are in its hour too.
  EXPECT_EQ(stored_hour_sent(data.path(), mac).value_or(0), *back)
      << "the hour holds the totals' bytes of this hour, once";
  test::stop_orderly(*second.process);
}

constexpr int kDatagramPayload = 972;
constexpr std::uint64_t kDatagramLength = kDatagramPayload + 8 + 20;  // UDP and IPv4 headers

// Sends `count` UDP datagrams from the device to a socket of the host side, about one a
// millisecond, and returns the IPv4 bytes sent: what the kernel must count from the device.
Result<std::uint64_t> send_datagrams(const test::TestNetwork& net, int count) {
  OwnedFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, net.host_ip().c_str(), &to.sin_addr);
  socklen_t length = sizeof to;
  if (sink.get() < 0 || ::bind(sink.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0 ||
      ::getsockname(sink.get(), reinterpret_cast<sockaddr*>(&to), &length) != 0) {
    return std::unexpected(os_error("a socket on " + net.host_ip(), errno));
  }
  auto device = net.socket_in_ns(SOCK_DGRAM);
  if (!device) return std::unexpected(device.error());
  const std::string payload(kDatagramPayload, 'x');
  std::uint64_t sent = 0;
  for (int i = 0; i < count; ++i) {
    if (::sendto(device->get(), payload.data(), payload.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return std::unexpected(os_error("send from the device", errno));
    }
    sent += kDatagramLength;
    std::this_thread::sleep_for(1ms);
  }
  return sent;
}

// Every byte added to a device's totals goes into its hour, also in the cycle that first lists
// the device or first updates its restored hour, however long the start-up before that cycle:
// the device list, the stored hour and what the device sent agree, and a quiet restart, which
// rebuilds the totals from the history, shows them unchanged.
TEST(TrafficHistoryRestart, ARestartNeverLowersADevicesTotals) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  enum class Sending { through_the_start, back_from_absence, after_a_removal };
  struct Row {
    const char* name;
    Sending sending;
  };
  const Row rows[] = {
      {"sending while the daemon starts, from the moment its classifiers count",
       Sending::through_the_start},
      {"back from an absence across the restart, sending", Sending::back_from_absence},
      {"removed, then back, sending", Sending::after_a_removal},
  };
  constexpr int kDatagrams = 1'500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MadeHour made;
    ASSERT_NO_FATAL_FAILURE(start_and_make_an_hour(made));
    auto& net = made.net;
    auto& data = made.data;
    auto& first = made.daemon;
    const MacAddress mac = net->ns_mac();
    ASSERT_EQ(made.sent, made.arrived);
    std::uint64_t expected = made.sent;
    Daemon second;
    switch (row.sending) {
      case Sending::through_the_start:
        test::stop_orderly(*first.process);
        // The module flags are written before the module starts: from here on the device's
        // bytes count, while the history loads and the API comes up.
        second = start(*net, data.path(), "Initializing traffic module...");
        break;
      case Sending::back_from_absence: {
        test::stop_orderly(*first.process);
        ASSERT_TRUE(test::run_checked({"ip", "neigh", "flush", "dev", net->host_if()}));
        second = start(*net, data.path());
        ASSERT_TRUE(second);
        // An answered ping: its reply made the host learn the device again, which datagrams
        // alone would not.
        auto pings = test::EchoRequests::open(*net, kPayload);
        ASSERT_TRUE(pings) << pings.error().message();
        const auto answered = pings->until_answered();
        ASSERT_TRUE(answered) << answered.error().message();
        expected += pings->arrived_bytes();
        break;
      }
      case Sending::after_a_removal: {
        const auto removed = test::http_call(first.port, "DELETE", "/api/traffic/devices",
                                             fmt::format(R"({{"mac":"{}"}})", format_mac(mac)));
        ASSERT_EQ(removed.status, 200) << removed.body;
        expected = 0;
        second = std::move(first);
        break;
      }
    }
    ASSERT_TRUE(second);
    const auto sent = send_datagrams(*net, kDatagrams);
    ASSERT_TRUE(sent) << sent.error().message();
    expected += *sent;
    const auto live = wait_for_sent(second, mac, expected);
    ASSERT_TRUE(live) << second->stderr_text();
    EXPECT_EQ(*live, expected) << "the device list counts every byte the device sent";
    test::stop_orderly(*second.process);
    EXPECT_EQ(stored_hour_sent(data.path(), mac).value_or(0), expected)
        << "the hour holds every byte of the totals";

    auto quiet = start(*net, data.path());
    ASSERT_TRUE(quiet);
    std::optional<std::uint64_t> after;
    ASSERT_TRUE(test::eventually([&] { return (after = sent_bytes(quiet, mac)).has_value(); }))
        << quiet->stderr_text();
    EXPECT_EQ(*after, expected) << "a quiet restart changed the totals";
    test::stop_orderly(*quiet.process);
  }
}

// Moves the checkpoint in the data directory back by `by_ms`, as if the daemon had stopped that
// much earlier: its save time and every accumulator's times. Returns the start of the MAC's hour
// in progress after the move; none when the checkpoint holds no hour of the MAC.
std::optional<std::uint64_t> age_checkpoint(const fs::path& data, const MacAddress& mac,
                                            std::uint64_t by_ms) {
  const fs::path path = data / "metrics" / "longterm" / "accumulator.json";
  auto file = Json::parse(test::read_file(path));
  file["saved_at_ms"] = file["saved_at_ms"].get<std::uint64_t>() - by_ms;
  std::optional<std::uint64_t> start;
  for (auto& pair : file["accumulators"]) {
    auto& acc = pair[1];
    for (const char* key : {"ts_start_ms", "ts_end_ms", "last_online_ts"}) {
      const auto at = acc[key].get<std::uint64_t>();
      acc[key] = at > by_ms ? at - by_ms : 0;  // 0 is "never"
    }
    if (pair[0] == mac_to_hex(mac)) start = acc["ts_start_ms"].get<std::uint64_t>();
  }
  test::write_file(path, file.dump(2));
  return start;
}

// A router switched off for hours after an hour of traffic: an hour is made, the daemon stopped
// in order, and its checkpoint moved back by `off_ms`. `hour_start` is the start of the device's
// hour in progress after the move.
void make_an_hour_then_switch_off(MadeHour& made, std::uint64_t off_ms, std::uint64_t& hour_start) {
  ASSERT_NO_FATAL_FAILURE(start_and_make_an_hour(made));
  const fs::path data = made.data.path();
  const MacAddress mac = made.net->ns_mac();
  test::stop_orderly(*made.daemon.process);
  ASSERT_EQ(stored_hour_sent(data, mac).value_or(0), made.sent);
  const auto start = age_checkpoint(data, mac, off_ms);
  ASSERT_TRUE(start);
  hour_start = *start;
}

// A router switched off for longer than an hour: the hour in progress that its stop checkpointed
// can no longer be resumed, so the next start closes it into the device's history at its own
// time instead of losing it. The totals, that hour and their sum agree with what the device sent,
// also after a crash right after the start.
TEST(TrafficHistoryRestart, AStartAfterHoursOffKeepsTheHourThatWasInProgress) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  MadeHour made;
  std::uint64_t hour_start = 0;
  ASSERT_NO_FATAL_FAILURE(make_an_hour_then_switch_off(made, 2 * 3'600'000, hour_start));
  auto& net = made.net;
  const fs::path data = made.data.path();
  const MacAddress mac = net->ns_mac();
  auto second = start(*net, data);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->wait_for_line("too old to resume")) << second->stderr_text();
  std::optional<std::uint64_t> live;
  ASSERT_TRUE(test::eventually([&] { return (live = sent_bytes(second, mac)).has_value(); }))
      << second->stderr_text();
  EXPECT_EQ(*live, made.sent) << "the totals keep the hour that was in progress";
  const auto window = [&](std::uint64_t from, std::uint64_t to) -> std::optional<std::uint64_t> {
    const Json row = test::device_row_of(
        test::device_list_rows(second.port, fmt::format("?start_ms={}&end_ms={}", from, to)),
        format_mac(mac));
    if (!row.is_object()) return std::nullopt;
    return row["l_tx_b"].get<std::uint64_t>();
  };
  EXPECT_EQ(window(hour_start, hour_start + 3'600'000), made.sent)
      << "the hour is in the history at its own time";
  EXPECT_EQ(window(0, hour_start + 4 * 3'600'000), made.sent) << "the hours add up to the totals";
  second->send_signal(SIGKILL);
  EXPECT_EQ(second->wait_exit().code, SIGKILL);

  auto third = start(*net, data);
  ASSERT_TRUE(third);
  ASSERT_TRUE(test::eventually([&] { return (live = sent_bytes(third, mac)).has_value(); }))
      << third->stderr_text();
  EXPECT_EQ(*live, made.sent) << "the hour reached the device's ring file at the start";
  test::stop_orderly(*third.process);
}

std::uint64_t checkpoint_saved_at(const fs::path& data) {
  const auto file =
      Json::parse(test::read_file(data / "metrics" / "longterm" / "accumulator.json"));
  return file["saved_at_ms"].get<std::uint64_t>();
}

// The start after hours off cannot write the hour it closes to the device's ring file (something
// else is in its place). The checkpoints that follow every second carry that hour as the kept
// checkpoint held it, until the ring file can be written: then the hour lands first, and a crash
// right after the next checkpoint loses none of it.
TEST(TrafficHistoryRestart, AnHourWhoseRingWriteFailedAtTheStartLandsOnceTheDiskIsBack) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  MadeHour made;
  std::uint64_t hour_start = 0;
  ASSERT_NO_FATAL_FAILURE(make_an_hour_then_switch_off(made, 2 * 3'600'000, hour_start));
  auto& net = made.net;
  const fs::path data = made.data.path();
  const MacAddress mac = net->ns_mac();
  const std::uint64_t aged = checkpoint_saved_at(data);
  const fs::path ring = data / "metrics" / "longterm" / (mac_to_hex(mac) + ".ring");
  fs::create_directories(ring / "in the way");

  auto second = start(*net, data, kListening, "1");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->wait_for_line("Keeping ")) << second->stderr_text();
  EXPECT_TRUE(test::eventually([&] { return checkpoint_saved_at(data) > aged; }))
      << second->stderr_text();
  EXPECT_EQ(stored_hour_sent(data, mac).value_or(0), made.sent)
      << "a checkpoint replaced the hour's only copy";

  fs::remove_all(ring);
  EXPECT_TRUE(second->wait_for_line("to its ring file after an earlier failure"))
      << second->stderr_text();
  EXPECT_TRUE(fs::is_regular_file(ring));
  // The next checkpoint holds the device's hour in progress again.
  EXPECT_TRUE(test::eventually([&] { return stored_hour_sent(data, mac).value_or(0) == 0; }))
      << second->stderr_text();
  second->send_signal(SIGKILL);
  EXPECT_EQ(second->wait_exit().code, SIGKILL);

  auto third = start(*net, data);
  ASSERT_TRUE(third);
  std::optional<std::uint64_t> live;
  ASSERT_TRUE(test::eventually([&] { return (live = sent_bytes(third, mac)).has_value(); }))
      << third->stderr_text();
  EXPECT_EQ(*live, made.sent) << "the crash lost the hour";
  test::stop_orderly(*third.process);
}

// A guest device sleeps through a restart, which leaves its hour waiting for its return, and the
// owner removes it while it is away: its history goes, and neither a crash right after the reply
// nor its return brings the removed hour back.
TEST(TrafficHistoryRestart, AnAbsentDevicesHistoryIsRemovedOnRequest) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  ASSERT_TRUE(test::wait_for_room_in_the_hour()) << "the hour it makes must not end meanwhile";
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net) << net.error().message();
  test::TempDir data;
  const MacAddress mac = net->ns_mac();

  AsleepAtRestart restart;
  ASSERT_NO_FATAL_FAILURE(restart_while_asleep(*net, data.path(), restart));
  const std::uint64_t hour = restart.hour;
  Daemon& second = restart.daemon;
  const auto removed = test::http_call(second.port, "DELETE", "/api/traffic/devices",
                                       fmt::format(R"({{"mac":"{}"}})", format_mac(mac)));
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"status":"success","data":null,"message":null})");
  second->send_signal(SIGKILL);
  EXPECT_EQ(second->wait_exit().code, SIGKILL);
  EXPECT_FALSE(hour_a_start_restores(data.path(), mac));

  auto third = start(*net, data.path());
  ASSERT_TRUE(third);
  constexpr int kMorePings = 5;
  auto more = test::EchoRequests::open(*net, kPayload);
  ASSERT_TRUE(more) << more.error().message();
  const auto sent = more->send(kMorePings);
  ASSERT_TRUE(sent) << sent.error().message();
  const auto back = wait_for_sent(third, mac, more->arrived_bytes());
  ASSERT_TRUE(back) << third->stderr_text();
  EXPECT_LT(*back, hour) << "the removed hour came back into the device's totals";
  test::stop_orderly(*third.process);
}

// A history directory swapped for a link to another directory while the daemon runs: the persist
// request and the stop's flush refuse it, naming it, and the other directory receives nothing.
TEST(TrafficHistoryRestart, AHistoryDirectorySwappedForALinkWhileRunningReceivesNothing) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net) << net.error().message();
  for (const fs::path linked : {"metrics", "metrics/longterm"}) {
    SCOPED_TRACE(linked.string());
    test::TempDir root;
    test::TempDir outside;
    const fs::path data = root.path() / "data";
    auto daemon = start(*net, data);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(net->ping_until_answered({.payload = kPayload}));
    ASSERT_TRUE(wait_for_sent(daemon, net->ns_mac(), kIpLength)) << daemon->stderr_text();

    fs::rename(data / linked, root.path() / "moved");
    fs::create_symlink(outside.path(), data / linked);
    const auto refused =
        fmt::format("{} is a symbolic link: links inside the data directory are not followed",
                    (data / linked).string());
    const auto persisted = test::http_call(daemon.port, "POST", "/api/traffic/persist");
    EXPECT_EQ(persisted.status, 500) << persisted.body;
    EXPECT_TRUE(
        daemon->wait_for_line("Failed to save accumulators for a persist request: " + refused))
        << daemon->stderr_text();

    daemon->send_signal(SIGTERM);
    const auto exit = daemon->wait_exit();
    EXPECT_TRUE(exit.exited && exit.code == 1) << daemon->stderr_text();
    EXPECT_NE(daemon->stderr_text().find("Failed to save accumulators during shutdown: " + refused),
              std::string::npos)
        << daemon->stderr_text();
    EXPECT_EQ(test::list_directory(outside.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace mp::traffic_history_restart_test

/*
 * Tests `count_connections`, which turns a conntrack listing into global counts and per-device
 * counts keyed by MAC, and `update_connection_stats`, which runs one cycle through injected IO and
 * writes the shared store. The table rows feed a listing, an IP-to-MAC map and a netmask, then
 * check totals, which devices are credited, debug logs and CIDR text. `CycleWorld` holds a manual
 * clock, a listing result the test can change, and a context whose store each cycle replaces on
 * success. A failed listing or neighbour read must leave the last good store untouched.
 */
#include "modules/connection/connection_cycle.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

constexpr MacAddress kCycleMacA{0x02, 0, 0, 0, 0, 0x0a};
constexpr MacAddress kCycleMacB{0x02, 0, 0, 0, 0, 0x0b};
constexpr MacAddress kCycleMacWan{0x02, 0, 0, 0, 0, 0xee};
constexpr Ipv4Address kCycleIface{192, 168, 1, 1};
constexpr Ipv4Address kCycleMask24{255, 255, 255, 0};
// Passed to `count_connections` as the current time; the loop below expects both the global `last`
// and each device's `last` to equal it.
constexpr std::uint64_t kCycleNow = 1'700'000'000'123;

IpMacMap cycle_lan_map() {
  return {{{192, 168, 1, 10}, kCycleMacA},
          {{192, 168, 1, 11}, kCycleMacB},
          {{192, 168, 1, 12}, kCycleMacB},
          {{10, 0, 0, 2}, kCycleMacWan}};
}

// A tcp line from `src` in `state` (the request tuple, then the reply tuple).
std::string ct_tcp(const std::string& state, const std::string& src, int sport = 50000) {
  // Only the first `src=` (the request tuple's source) decides which device is credited. The reply
  // tuple repeats `src=`/`dst=` with other values, so the parser must not take the last
  // occurrence.
  return "tcp      6 100 " + state + " src=" + src +
         " dst=198.51.100.7 sport=" + std::to_string(sport) +
         " dport=443 src=198.51.100.7 dst=203.0.113.5 sport=443 dport=" + std::to_string(sport) +
         " [ASSURED] mark=0 use=1\n";
}

// A udp line with `[UNREPLIED]` between the two tuples. Its source is also the reply's
// destination.
std::string ct_udp(const std::string& src) {
  return "udp      17 29 src=" + src +
         " dst=192.168.1.1 sport=5353 dport=53 [UNREPLIED] src=192.168.1.1 "
         "dst=" +
         src + " sport=53 dport=5353 mark=0 use=1\n";
}

// Field order matches the brace lists in the rows: total, tcp, udp, tcp_est, tcp_tw, tcp_cw.
struct Counts {
  std::uint32_t total, tcp, udp, tcp_est, tcp_tw, tcp_cw;
};

// A template so the same helper reads both the global stats and a device entry, since both expose
// these field names.
template <typename Stats>
Counts counts_of(const Stats& stats) {
  return {stats.total, stats.tcp, stats.udp, stats.tcp_est, stats.tcp_tw, stats.tcp_cw};
}

// Checks each field on its own, so a failure names the counter that differs instead of one unequal
// struct.
void expect_counts(const Counts& actual, const Counts& expected) {
  EXPECT_EQ(actual.total, expected.total);
  EXPECT_EQ(actual.tcp, expected.tcp);
  EXPECT_EQ(actual.udp, expected.udp);
  EXPECT_EQ(actual.tcp_est, expected.tcp_est);
  EXPECT_EQ(actual.tcp_tw, expected.tcp_tw);
  EXPECT_EQ(actual.tcp_cw, expected.tcp_cw);
}

// `ip` is text and is compared through `format_ipv4`. It is the first address the device was seen
// from, not the last.
struct ExpectedDevice {
  MacAddress mac;
  std::string ip;
  Counts counts;
};

// Tracing the rows gives these rules. ESTABLISHED and `[OFFLOAD]` go to tcp_est. Every closing
// state goes to tcp_tw. CLOSE_WAIT goes to tcp_cw. Any other tcp state, icmp, or an upper-case
// protocol adds nothing to any total. Such a line still creates a zeroed device entry when its
// source is local and mapped. IPv6 sources, sources outside the subnet and unmapped sources count
// only globally.
TEST(ConnectionCycle, CountsListingsGloballyAndPerDevice) {
  struct Row {
    const char* name;
    std::string listing;
    IpMacMap map;
    Ipv4Address mask;
    Counts global;
    std::vector<ExpectedDevice> devices;
  };
  const IpMacMap lan = cycle_lan_map();
  // In the last row, the garbage line and the bare `tcp 6` add nothing. The truncated line still
  // gives its protocol, state and source before the cut, so it counts as one established
  // connection.
  const std::vector<Row> rows = {
      {"footer and blank lines only",
       "\n  \r\nconntrack v1.4.7 (conntrack-tools): 0 flow entries have been shown.\n",
       lan,
       kCycleMask24,
       {0, 0, 0, 0, 0, 0},
       {}},
      {"established local device",
       ct_tcp("ESTABLISHED", "192.168.1.10"),
       lan,
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {{kCycleMacA, "192.168.1.10", {1, 1, 0, 1, 0, 0}}}},
      {"every closing state, linux fin wait included",
       ct_tcp("TIME_WAIT", "192.168.1.10") + ct_tcp("FIN_WAIT", "192.168.1.10") +
           ct_tcp("FIN_WAIT_1", "192.168.1.10") + ct_tcp("FIN_WAIT_2", "192.168.1.10") +
           ct_tcp("LAST_ACK", "192.168.1.10") + ct_tcp("CLOSING", "192.168.1.10"),
       lan,
       kCycleMask24,
       {6, 6, 0, 0, 6, 0},
       {{kCycleMacA, "192.168.1.10", {6, 6, 0, 0, 6, 0}}}},
      {"close wait",
       ct_tcp("CLOSE_WAIT", "192.168.1.10"),
       lan,
       kCycleMask24,
       {1, 1, 0, 0, 0, 1},
       {{kCycleMacA, "192.168.1.10", {1, 1, 0, 0, 0, 1}}}},
      {"syn sent enters the device with zeros",
       ct_tcp("SYN_SENT", "192.168.1.10"),
       lan,
       kCycleMask24,
       {0, 0, 0, 0, 0, 0},
       {{kCycleMacA, "192.168.1.10", {0, 0, 0, 0, 0, 0}}}},
      {"offloaded counts as established",
       "tcp      6 src=192.168.1.10 dst=198.51.100.7 sport=50000 dport=443 src=198.51.100.7 "
       "dst=203.0.113.5 sport=443 dport=50000 [OFFLOAD] mark=0 use=2\n",
       lan,
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {{kCycleMacA, "192.168.1.10", {1, 1, 0, 1, 0, 0}}}},
      {"tcp without state or offload counts nothing",
       "tcp 6 100 src=192.168.1.10 dst=198.51.100.7 [ASSURED]\n",
       lan,
       kCycleMask24,
       {0, 0, 0, 0, 0, 0},
       {{kCycleMacA, "192.168.1.10", {0, 0, 0, 0, 0, 0}}}},
      {"udp",
       ct_udp("192.168.1.11"),
       lan,
       kCycleMask24,
       {1, 0, 1, 0, 0, 0},
       {{kCycleMacB, "192.168.1.11", {1, 0, 1, 0, 0, 0}}}},
      {"udp without a source counts globally",
       "udp 17 29 dport=53\n",
       lan,
       kCycleMask24,
       {1, 0, 1, 0, 0, 0},
       {}},
      {"icmp enters the device with zeros",
       "icmp     1 29 src=192.168.1.10 dst=198.51.100.7 type=8 code=0 id=1 src=198.51.100.7 "
       "dst=192.168.1.10 type=0 code=0 id=1 mark=0 use=1\n",
       lan,
       kCycleMask24,
       {0, 0, 0, 0, 0, 0},
       {{kCycleMacA, "192.168.1.10", {0, 0, 0, 0, 0, 0}}}},
      {"upper-case protocol is another protocol",
       "TCP 6 100 ESTABLISHED src=192.168.1.10\n",
       lan,
       kCycleMask24,
       {0, 0, 0, 0, 0, 0},
       {{kCycleMacA, "192.168.1.10", {0, 0, 0, 0, 0, 0}}}},
      {"ipv6 counts globally only",
       "tcp      6 299 ESTABLISHED src=fe80::1 dst=fe80::2 sport=22 dport=40000 src=fe80::2 "
       "dst=fe80::1 sport=40000 dport=22 [ASSURED] mark=0 use=1\n",
       lan,
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {}},
      {"source outside the subnet counts globally only",
       ct_tcp("ESTABLISHED", "10.0.0.2"),
       lan,
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {}},
      {"source missing from the table counts globally only",
       ct_udp("192.168.1.99"),
       lan,
       kCycleMask24,
       {1, 0, 1, 0, 0, 0},
       {}},
      {"empty table attributes nothing",
       ct_tcp("ESTABLISHED", "192.168.1.10"),
       {},
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {}},
      {"zero netmask makes every mapped source local",
       ct_tcp("ESTABLISHED", "10.0.0.2"),
       lan,
       Ipv4Address{0, 0, 0, 0},
       {1, 1, 0, 1, 0, 0},
       {{kCycleMacWan, "10.0.0.2", {1, 1, 0, 1, 0, 0}}}},
      {"one device from two addresses keeps the first",
       ct_udp("192.168.1.12") + ct_tcp("ESTABLISHED", "192.168.1.11"),
       lan,
       kCycleMask24,
       {2, 1, 1, 1, 0, 0},
       {{kCycleMacB, "192.168.1.12", {2, 1, 1, 1, 0, 0}}}},
      {"crlf line ends and a last line without one",
       "udp 17 29 src=192.168.1.10 dst=1.1.1.1\r\nudp 17 29 src=192.168.1.11 dst=1.1.1.1",
       lan,
       kCycleMask24,
       {2, 0, 2, 0, 0, 0},
       {{kCycleMacA, "192.168.1.10", {1, 0, 1, 0, 0, 0}},
        {kCycleMacB, "192.168.1.11", {1, 0, 1, 0, 0, 0}}}},
      {"garbled bytes and truncated lines are skipped or partly read",
       std::string("\xff\xfe garbage\n"
                   "tcp 6\n"
                   "tcp 6 100 ESTABLISHED src=192.168.1.10 ds") +
           std::string(1, '\0') + "\n",
       lan,
       kCycleMask24,
       {1, 1, 0, 1, 0, 0},
       {{kCycleMacA, "192.168.1.10", {1, 1, 0, 1, 0, 0}}}},
  };
  // `SCOPED_TRACE` tags every failure inside the iteration with the row name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto stats = count_connections(row.listing, row.map, kCycleIface, row.mask, kCycleNow);
    expect_counts(counts_of(stats.global), row.global);
    EXPECT_EQ(stats.global.last, kCycleNow);
    EXPECT_EQ(stats.last_update, kCycleNow);
    // `ASSERT` rather than `EXPECT` here, so an extra or missing device ends the row before the
    // per-device lookups.
    ASSERT_EQ(stats.devices.size(), row.devices.size());
    for (const auto& expected : row.devices) {
      // Devices are keyed by MAC. The one-device-two-addresses row therefore expects a single
      // entry holding both lines' counts: {2, 1, 1, 1, 0, 0}.
      const auto it = stats.devices.find(expected.mac);
      ASSERT_NE(it, stats.devices.end()) << format_mac(expected.mac);
      EXPECT_EQ(it->second.mac, expected.mac);
      EXPECT_EQ(format_ipv4(it->second.ip), expected.ip);
      expect_counts(counts_of(it->second), expected.counts);
      EXPECT_EQ(it->second.last, kCycleNow);
    }
  }
}

TEST(ConnectionCycle, UncountedStatesAreLoggedGloballyAndPerDevice) {
  test::LogCapture capture(spdlog::level::debug);
  count_connections(ct_tcp("SYN_SENT", "192.168.1.10") + ct_tcp("SYN_RECV", "10.0.0.2") +
                        "tcp 6 100 src=192.168.1.10 dst=1.1.1.1\n",
                    cycle_lan_map(), kCycleIface, kCycleMask24, kCycleNow);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "[DEBUG marrowtide_pellmoray::monitor::connection] Unknown TCP state 'SYN_SENT' "
                "skipped in global statistics",
                "[DEBUG marrowtide_pellmoray::monitor::connection] Unknown TCP state 'SYN_SENT' "
                "skipped for device",
                "[DEBUG marrowtide_pellmoray::monitor::connection] Unknown TCP state 'SYN_RECV' "
                "skipped in global statistics",
            }));
}

TEST(ConnectionCycle, InterfaceShownWithPrefixLength) {
  EXPECT_EQ(interface_cidr_text(kCycleIface, kCycleMask24), "192.168.1.1/24");
  EXPECT_EQ(interface_cidr_text({0, 0, 0, 0}, {0, 0, 0, 0}), "0.0.0.0/0");
  EXPECT_EQ(interface_cidr_text({10, 1, 2, 3}, {255, 255, 255, 240}), "10.1.2.3/28");
}

struct CycleWorld {
  // The first cycle's `last_update` is this starting time, 5000.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(5'000);
  // Holds either a listing or a `fail(...)` error, so a test can switch the next cycle to failure.
  Result<std::string> listing = std::string();
  // No hostname bindings are needed for counting, so that pointer is null. The interface and mask
  // place 192.168.1.x inside the subnet.
  ConnectionContext context{std::make_shared<ConnectionStatsStore>(), nullptr, kCycleIface,
                            kCycleMask24};

  // The listing lambda captures `this`, so each call reads `listing` as it is at that moment and
  // the world must outlive the returned IO.
  ConnectionCycleIo io() {
    return ConnectionCycleIo{[this] { return listing; }, [] { return cycle_lan_map(); }, clock};
  }
};

TEST(ConnectionCycle, SuccessReplacesTheStoreWholeAndFailureKeepsIt) {
  CycleWorld world;
  world.listing = ct_tcp("ESTABLISHED", "192.168.1.10") + ct_udp("192.168.1.11");
  // Two local mapped devices, A from .10 and B from .11, enter the first store.
  ASSERT_TRUE(update_connection_stats(world.context, world.io()).has_value());
  const auto first = world.context.connection_stats->copy();
  EXPECT_EQ(first.devices.size(), 2u);
  EXPECT_EQ(first.last_update, 5'000u);

  // A device with no line in the next cycle is gone from the store.
  world.clock->set(8'000);
  // A has no line in this listing, so the new store must drop it. Devices are not merged across
  // cycles.
  world.listing = ct_udp("192.168.1.11");
  ASSERT_TRUE(update_connection_stats(world.context, world.io()).has_value());
  auto second = world.context.connection_stats->copy();
  EXPECT_EQ(second.devices.size(), 1u);
  EXPECT_EQ(second.devices.count(kCycleMacB), 1u);
  EXPECT_EQ(second.global.total, 1u);
  EXPECT_EQ(second.last_update, 8'000u);

  // A failed listing leaves the last good result with its own time.
  world.clock->set(11'000);
  // The error text keeps its trailing newline, and the message check below expects it unchanged.
  world.listing = fail("Failed to execute conntrack -L: no such table\n");
  const auto failed = update_connection_stats(world.context, world.io());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to execute conntrack -L: no such table\n");
  // Equal to `second` in every field, including `last_update` 8000, even though the clock now
  // reads 11000.
  EXPECT_EQ(world.context.connection_stats->copy(), second);
}

// An `ip` first on PATH that answers both reads of the table for 192.168.1.10 (a neighbour)
// unless the mode file makes one of them fail.
void write_switchable_ip(const std::filesystem::path& dir) {
  // The script reads the mode file on every call, so one tool serves a passing cycle and then a
  // failing one. Mode `neigh` fails the neighbour read and mode `addr` fails the address read,
  // each with exit status 2. Any other argument list exits with 1.
  test::write_tool(dir, "ip",
                   "#!/bin/sh\n"
                   "mode=$(cat '" +
                       (dir / "mode").string() +
                       "' 2>/dev/null)\n"
                       "case \"$*\" in\n"
                       "  '-4 neigh show')\n"
                       "    [ \"$mode\" = neigh ] && { echo 'Cannot open netlink socket: Operation "
                       "not permitted' >&2; exit 2; }\n"
                       "    echo '192.168.1.10 dev br-lan lladdr 02:00:00:00:00:0a REACHABLE' ;;\n"
                       "  'addr show')\n"
                       "    [ \"$mode\" = addr ] && { echo 'Cannot open netlink socket: Operation "
                       "not permitted' >&2; exit 2; }\n"
                       "    echo '1: lo: <LOOPBACK,UP> mtu 65536'\n"
                       "    echo '    inet 127.0.0.1/8 scope host lo' ;;\n"
                       "  *) exit 1 ;;\n"
                       "esac\n");
}

// A neighbour map that cannot be read fails the cycle like a failed listing: the store keeps
// the last good result instead of being replaced by one without devices.
TEST(ConnectionCycle, AnUnreadableNeighbourMapFailsTheCycleAndKeepsTheStore) {
  // The temporary directory holds both the fake `ip` and its mode file.
  test::TempDir tools;
  write_switchable_ip(tools.path());
  // Puts the temp directory first on PATH for this scope, so `collect_ip_mac_map` runs the script.
  test::PathPrefix path(tools.path());
  struct Row {
    const char* name;
    const char* mode;
    const char* error;
  };
  const Row rows[] = {
      {"the neighbour table", "neigh",
       "Failed to execute ip -4 neigh show: Cannot open netlink socket: Operation not "
       "permitted\n"},
      {"the router's own addresses", "addr",
       "Failed to execute ip addr show: Cannot open netlink socket: Operation not permitted\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world for each row, so one row's store cannot satisfy the next row's checks.
    CycleWorld world;
    world.listing = ct_tcp("ESTABLISHED", "192.168.1.10");
    auto io = world.io();
    RunningCommands running;
    // Replaces the fixed map with the real collector. `running` is captured by reference and must
    // outlive `io`.
    io.ip_mac_map = [&running] { return collect_ip_mac_map(running); };
    // The mode file is shared across rows, so it is reset to a passing value before each good
    // cycle.
    test::write_file(tools.path() / "mode", "pass\n");
    ASSERT_TRUE(update_connection_stats(world.context, io).has_value());
    const auto good = world.context.connection_stats->copy();
    ASSERT_EQ(good.devices.count(kCycleMacA), 1u);

    world.clock->set(8'000);
    test::write_file(tools.path() / "mode", std::string(row.mode) + "\n");
    const auto failed = update_connection_stats(world.context, io);
    EXPECT_FALSE(failed.has_value());
    // `error()` is read only when there is no value.
    if (!failed) {
      EXPECT_EQ(failed.error().message(), row.error);
    }
    // Checks the count and then the full store, so the good result survives rather than one
    // emptied of devices.
    EXPECT_EQ(world.context.connection_stats->copy().devices.size(), 1u);
    EXPECT_EQ(world.context.connection_stats->copy(), good);
  }
}

TEST(ConnectionCycle, LogsTheSummaryAfterEachSuccess) {
  CycleWorld world;
  world.listing = ct_tcp("ESTABLISHED", "192.168.1.10") + ct_tcp("ESTABLISHED", "10.0.0.2");
  test::LogCapture capture(spdlog::level::debug);
  ASSERT_TRUE(update_connection_stats(world.context, world.io()).has_value());
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[DEBUG marrowtide_pellmoray::monitor::connection] "
                                      "Connection stats updated: 1 devices, total_connections=2, "
                                      "interface=192.168.1.1/24"}));
}

// A clock reading of -5 is stored as 0 in both `last_update` and the device's `last`.
TEST(ConnectionCycle, ClockBeforeTheEpochReadsAsZero) {
  CycleWorld world;
  world.clock->set(-5);
  world.listing = ct_udp("192.168.1.10");
  ASSERT_TRUE(update_connection_stats(world.context, world.io()).has_value());
  const auto stats = world.context.connection_stats->copy();
  EXPECT_EQ(stats.last_update, 0u);
  EXPECT_EQ(stats.devices.at(kCycleMacA).last, 0u);
}

}  // namespace
}  // namespace mp

/*
 * Tests for reading the kernel neighbour table through `ip neigh show`. They cover how a line's
 * state word is found, which IPv4 lines survive and whether each counts as online, how IPv4 and
 * IPv6 output merge per MAC with the router's own entry, and how reading both families goes
 * through the `SystemAccess` command seam. A listing cut short by the daemon's stop fails the read
 * as a whole.
 */
#include "device/neighbor_table.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "support/addresses.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

using test::mac;
using test::v4;
using test::v6;

const std::vector<LocalSubnet> kTwoLans = {{v4("192.168.1.0"), v4("255.255.255.0")},
                                           {v4("10.8.0.0"), v4("255.255.0.0")}};

// The rows show the tokens are scanned from the right and matched without regard to case.
// Punctuation around a word is stripped, but punctuation inside it is not. Unrecognised words such
// as PERMANENT are passed over, and NONE yields no state.
TEST(NeighborState, RightmostStateWordInAnyCase) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<NeighborState> expected;
  };
  const Row rows[] = {
      {"plain", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE", NeighborState::kReachable},
      {"lower case after a flag", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 router stale",
       NeighborState::kStale},
      {"wrapped in punctuation", "x y z (stale)", NeighborState::kStale},
      {"rightmost wins", "x DELAY y probe", NeighborState::kProbe},
      {"unknown word skipped", "x FAILED PERMANENT", NeighborState::kFailed},
      {"permanent alone", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 PERMANENT", std::nullopt},
      {"none", "x y NONE", std::nullopt},
      {"digits only", "1 2 3 4", std::nullopt},
      {"noarp", "a NOARP", NeighborState::kNoarp},
      {"inner punctuation is not stripped", "a STA-LE", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // `split_whitespace` produces the tokens, so the state lookup never sees the raw line.
    EXPECT_EQ(neighbor_state(split_whitespace(row.line)), row.expected);
  }
}

// A line is kept only when it has an IPv4 address in dotted form with no leading zeros. That
// address must lie in one of the given subnets, and it must be followed by a lowercase `lladdr`
// and a non-zero unicast MAC. REACHABLE, STALE, DELAY and PROBE mean online; any other state, or
// none, keeps the line as offline.
TEST(ParseIpv4NeighborLine, KeepsLocalUnicastNeighbors) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<bool> online;  // none = line dropped
  };
  const Row rows[] = {
      {"reachable", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE", true},
      {"stale", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 STALE", true},
      {"delay", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 DELAY", true},
      {"probe", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 PROBE", true},
      {"failed with lladdr is offline", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 FAILED", false},
      {"incomplete", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 INCOMPLETE", false},
      {"invalid", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 INVALID", false},
      {"noarp", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 NOARP", false},
      {"permanent is not a state", "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 PERMANENT", false},
      {"failed without lladdr", "192.168.1.20 dev br-lan FAILED", std::nullopt},
      {"two tokens", "192.168.1.20 FAILED", std::nullopt},
      {"second subnet", "10.8.3.4 lladdr aa:bb:cc:dd:ee:01 REACHABLE", true},
      {"outside every subnet", "192.168.2.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE", std::nullopt},
      {"multicast", "192.168.1.20 lladdr 01:00:5e:00:00:01 REACHABLE", std::nullopt},
      {"broadcast", "192.168.1.20 lladdr ff:ff:ff:ff:ff:ff REACHABLE", std::nullopt},
      {"zero", "192.168.1.20 lladdr 00:00:00:00:00:00 REACHABLE", std::nullopt},
      {"lladdr last", "192.168.1.20 dev x lladdr", std::nullopt},
      {"bad mac", "192.168.1.20 lladdr aa:bb:cc REACHABLE", std::nullopt},
      {"lladdr is case-sensitive", "192.168.1.20 LLADDR aa:bb:cc:dd:ee:01 REACHABLE", std::nullopt},
      {"not an address", "192.168.1.x lladdr aa:bb:cc:dd:ee:01 REACHABLE", std::nullopt},
      {"leading zeros", "192.168.001.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE", std::nullopt},
      {"ipv6 address", "fe80::1 lladdr aa:bb:cc:dd:ee:01 REACHABLE", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_ipv4_neighbor_line(row.line, kTwoLans);
    // Checks kept versus dropped before the fields, so dropped rows never reach the dereferences
    // below.
    ASSERT_EQ(parsed.has_value(), row.online.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->online, *row.online);
    EXPECT_EQ(parsed->mac, mac("aa:bb:cc:dd:ee:01"));
  }
  // With no local subnets there is nothing an address can fall in, so even a well-formed reachable
  // line is dropped.
  EXPECT_FALSE(parse_ipv4_neighbor_line("192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE", {}));
}

struct NeighborFixture {
  std::shared_ptr<DeviceManager> manager;
  explicit NeighborFixture(bool exclude_iface_device) {
    InterfaceInfo info;
    info.ipv4 = v4("192.168.1.1");
    info.netmask = v4("255.255.255.0");
    info.mac = mac("02:00:00:00:00:01");
    manager = new_device_manager("br-lan", info, {kTwoLans[0]},
                                 std::make_shared<HostnameBindings>(), exclude_iface_device);
  }
};

// Expected lists are sorted by MAC. For the same MAC, a later IPv4 line replaces an earlier one,
// while IPv6 addresses accumulate in line order. FAILED, multicast (33:33:…) and unparsable IPv6
// lines are skipped. An IPv4 line outside the subnets leaves the device with IPv6 addresses only.
TEST(MergeNeighborOutputs, MergesByMacWithTheRouterEntry) {
  struct Row {
    const char* name;
    bool exclude_iface_device;
    const char* ipv4_output;
    const char* ipv6_output;
    std::vector<NeighborDevice> expected;  // sorted by MAC
  };
  // In the last two rows, the router's MAC takes the interface address when the router is
  // included. When it is excluded, the router's MAC appears only through its table line, with the
  // address from that line.
  const Row rows[] = {
      {"router listed alone", false, "", "", {{mac("02:00:00:00:00:01"), v4("192.168.1.1"), {}}}},
      {"router excluded", true, "", "", {}},
      {"later IPv4 line wins and CRLF is tolerated",
       true,
       "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE\r\n"
       "192.168.1.21 lladdr aa:bb:cc:dd:ee:01 STALE\n",
       "",
       {{mac("aa:bb:cc:dd:ee:01"), v4("192.168.1.21"), {}}}},
      {"IPv6 lines append in order; outside IPv4 gives IPv6 only",
       true,
       "192.168.9.20 lladdr aa:bb:cc:dd:ee:02 REACHABLE\n",
       "fe80::2 lladdr aa:bb:cc:dd:ee:02 router REACHABLE\n"
       "2001:db8::2 lladdr aa:bb:cc:dd:ee:02 STALE\n"
       "2001:db8::3 lladdr aa:bb:cc:dd:ee:02 FAILED\n"
       "2001:db8::4 lladdr 33:33:00:00:00:01 REACHABLE\n"
       "garbage\n",
       {{mac("aa:bb:cc:dd:ee:02"), std::nullopt, {v6("fe80::2"), v6("2001:db8::2")}}}},
      {"router listed elsewhere keeps its IPv6 and takes the interface address",
       false,
       "192.168.1.50 lladdr 02:00:00:00:00:01 REACHABLE\n",
       "fe80::1 lladdr 02:00:00:00:00:01 REACHABLE\n",
       {{mac("02:00:00:00:00:01"), v4("192.168.1.1"), {v6("fe80::1")}}}},
      {"router in the table when not excluded by the option",
       true,
       "192.168.1.50 lladdr 02:00:00:00:00:01 REACHABLE\n",
       "",
       {{mac("02:00:00:00:00:01"), v4("192.168.1.50"), {}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NeighborFixture fixture(row.exclude_iface_device);
    // A fresh fixture per row, so no row sees devices merged by an earlier one.
    EXPECT_EQ(merge_neighbor_outputs(*fixture.manager, row.ipv4_output, row.ipv6_output),
              row.expected);
  }
}

// The -4 listing is requested before the -6 one, each restricted to the manager's interface.
// Stdout is parsed even though the exit code is 1.
TEST(ReadNeighborTable, AsksIpForBothFamiliesOnTheInterface) {
  NeighborFixture fixture(true);
  std::vector<std::vector<std::string>> calls;
  SystemAccess system{[&](const std::vector<std::string>& argv) {
                        calls.push_back(argv);
                        CommandOutput out;
                        out.started = true;
                        out.exit_code = 1;  // the status is not examined
                        if (argv[1] == "-4") {
                          out.stdout_text = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 DELAY\n";
                        }
                        return out;
                      },
                      "/nonexistent"};
  // Only the IPv4 output has a line; the empty IPv6 output adds nothing, and the router is
  // excluded, so one device results.
  auto neighbors = read_neighbor_table(*fixture.manager, system);
  ASSERT_TRUE(neighbors.has_value());
  EXPECT_EQ(*neighbors,
            (std::vector<NeighborDevice>{{mac("aa:bb:cc:dd:ee:01"), v4("192.168.1.20"), {}}}));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"ip", "-4", "neigh", "show", "dev", "br-lan"},
                       {"ip", "-6", "neigh", "show", "dev", "br-lan"}}));

  // A tool that cannot be started contributes nothing and is no error.
  SystemAccess missing{[](const std::vector<std::string>&) { return CommandOutput{}; }, "/x"};
  // The default `CommandOutput` is an unstarted command, which is treated as an empty listing
  // rather than a failure.
  auto none = read_neighbor_table(*fixture.manager, missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A listing the daemon's stop ended printed part of the table at most: refreshing from it would
// miss devices that are there, so it is an error (nothing is refreshed).
TEST(ReadNeighborTable, AListingTheStopEndedIsAnError) {
  NeighborFixture fixture(true);
  // Stopping either family's command must fail the read, even when the -4 output held a valid
  // line.
  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    SystemAccess system{[&](const std::vector<std::string>& argv) {
                          CommandOutput out;
                          out.started = true;
                          out.exit_code = 0;
                          if (argv[1] == "-4") {
                            out.stdout_text = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 DELAY\n";
                          }
                          // Stopping overrides the normal exit code of 0 with -1 and the stop
                          // flag, for the family under test only.
                          if (argv[1] == family) {
                            out.stopped = true;
                            out.exit_code = -1;
                          }
                          return out;
                        },
                        "/nonexistent"};
    auto neighbors = read_neighbor_table(*fixture.manager, system);
    // The count is streamed only when the assertion fails, that is, when a value is present, so
    // the dereference has something to read.
    ASSERT_FALSE(neighbors.has_value()) << neighbors->size() << " neighbour(s)";
    EXPECT_EQ(neighbors.error().message(),
              fmt::format("Failed to execute ip {} neigh show dev br-lan: stopped with the daemon",
                          family));
  }
}

}  // namespace
}  // namespace mp

#include "device/device_manager.hpp"

#include <gtest/gtest.h>

#include "support/addresses.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace mp {
namespace {

using test::mac;
using test::v4;
using test::v6;

// Every neighbour that seen() builds carries this address, so each step in a row updates the same
// device.
const MacAddress kNeighbor = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};

// Called once per test or row, so no two of them share a device table.
std::shared_ptr<DeviceManager> new_lan_manager() {
  InterfaceInfo info;
  info.ipv4 = v4("10.0.0.1");
  info.netmask = v4("255.255.255.0");
  return new_device_manager("br-lan", info, {{v4("10.0.0.0"), v4("255.255.255.0")}},
                            std::make_shared<HostnameBindings>(), false);
}

// A nullopt ipv4 means the report carries no IPv4 address, and the default is no IPv6 addresses.
NeighborDevice seen(std::optional<Ipv4Address> ipv4, std::vector<Ipv6Address> ipv6 = {}) {
  return NeighborDevice{kNeighbor, ipv4, std::move(ipv6)};
}

TEST(RefreshDevices, KeepsAddressHistories) {
  struct Step {
    NeighborDevice neighbor;
    std::int64_t now_ms;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::optional<Ipv4Address> current_ipv4;
    std::vector<Ipv4Address> ipv4_history;
    std::vector<Ipv6Address> ipv6_addresses;
    std::vector<Ipv6Address> ipv6_history;
    std::uint64_t last_online_ts;
  };
  const Row rows[] = {
      {"new device takes its address and the time",
       {{seen(v4("10.0.0.20")), 1000}},
       v4("10.0.0.20"),
       {},
       {},
       {},
       1000},
      {"address moves away and back: each former address once",
       {{seen(v4("10.0.0.20")), 1},
        {seen(v4("10.0.0.21")), 2},
        {seen(v4("10.0.0.20")), 3},
        {seen(v4("10.0.0.21")), 4}},
       v4("10.0.0.21"),
       {v4("10.0.0.20"), v4("10.0.0.21")},
       {},
       {},
       4},
      {"IPv6 only leaves the IPv4 address and the time alone",
       {{seen(v4("10.0.0.20")), 5}, {seen(std::nullopt, {v6("fe80::1")}), 9}},
       v4("10.0.0.20"),
       {},
       {v6("fe80::1")},
       {},
       5},
      {"IPv6 only on a new device",
       {{seen(std::nullopt, {v6("fe80::1")}), 9}},
       std::nullopt,
       {},
       {v6("fe80::1")},
       {},
       0},
      {"IPv6 report [A,B] then [B,C] then none",
       {{seen(std::nullopt, {v6("2001:db8::a"), v6("2001:db8::b")}), 1},
        {seen(std::nullopt, {v6("2001:db8::b"), v6("2001:db8::c")}), 2},
        {seen(std::nullopt), 3}},
       std::nullopt,
       {},
       {v6("2001:db8::b"), v6("2001:db8::c")},
       {v6("2001:db8::a")},
       0},
      {"IPv6 history holds each address once",
       {{seen(std::nullopt, {v6("::a")}), 1},
        {seen(std::nullopt, {v6("::b")}), 2},
        {seen(std::nullopt, {v6("::a")}), 3},
        {seen(std::nullopt, {v6("::b")}), 4}},
       std::nullopt,
       {},
       {v6("::b")},
       {v6("::a"), v6("::b")},
       0},
      {"clock before 1970 gives 0", {{seen(v4("10.0.0.20")), -5}}, v4("10.0.0.20"), {}, {}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto manager = new_lan_manager();
    test::ManualClock clock;
    // The clock is set before each refresh, so the time recorded is the step's own time.
    for (const auto& step : row.steps) {
      clock.set(step.now_ms);
      refresh_devices(*manager, {step.neighbor}, clock);
    }
    auto device = get_device(*manager, kNeighbor);
    // An ASSERT failing inside this loop ends the whole test, and any later rows do not run.
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->mac, kNeighbor);
    EXPECT_EQ(device->current_ipv4, row.current_ipv4);
    EXPECT_EQ(device->ipv4_history, row.ipv4_history);
    EXPECT_EQ(device->ipv6_addresses, row.ipv6_addresses);
    EXPECT_EQ(device->ipv6_history, row.ipv6_history);
    EXPECT_EQ(device->last_online_ts, row.last_online_ts);
  }
}

// A non-empty binding is copied onto the device. An empty or erased binding leaves the name
// already copied, and a new non-empty binding replaces it.
TEST(RefreshDevices, CopiesBoundNamesButNeverClearsThem) {
  auto manager = new_lan_manager();
  test::ManualClock clock(1);
  refresh_devices(*manager, {seen(v4("10.0.0.20"))}, clock);
  EXPECT_EQ(get_device(*manager, kNeighbor)->hostname, "");

  manager->hostname_bindings->names[kNeighbor] = "phone";
  refresh_devices(*manager, {seen(std::nullopt)}, clock);
  EXPECT_EQ(get_device(*manager, kNeighbor)->hostname, "phone");

  manager->hostname_bindings->names[kNeighbor] = "";
  refresh_devices(*manager, {seen(std::nullopt)}, clock);
  EXPECT_EQ(get_device(*manager, kNeighbor)->hostname, "phone");

  manager->hostname_bindings->names.erase(kNeighbor);
  refresh_devices(*manager, {seen(std::nullopt)}, clock);
  EXPECT_EQ(get_device(*manager, kNeighbor)->hostname, "phone");

  manager->hostname_bindings->names[kNeighbor] = "tablet";
  refresh_devices(*manager, {seen(std::nullopt)}, clock);
  EXPECT_EQ(get_device(*manager, kNeighbor)->hostname, "tablet");
}

TEST(RefreshDevices, LogsItsCounts) {
  auto manager = new_lan_manager();
  test::ManualClock clock(1);
  // This first refresh runs before the capture begins, so its lines are not compared, and the
  // neighbour is already known in the next call.
  refresh_devices(*manager, {seen(v4("10.0.0.20"))}, clock);
  test::LogCapture capture(spdlog::level::debug);
  // Three neighbours are reported: kNeighbor is known, while ...:02 (IPv4) and ...:03 (IPv6 only)
  // are new. That gives the "2 new, 1 updated" count below.
  refresh_devices(*manager,
                  {seen(v4("10.0.0.20")),
                   {mac("aa:bb:cc:dd:ee:02"), v4("10.0.0.30"), {}},
                   {mac("aa:bb:cc:dd:ee:03"), std::nullopt, {v6("fe80::3")}}},
                  clock);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "[DEBUG marrowtide_pellmoray::device] Starting device refresh for interface: br-lan",
          "[DEBUG marrowtide_pellmoray::device] Found 3 devices in neighbor table",
          "[DEBUG marrowtide_pellmoray::device] Device refresh completed: 3 total devices "
          "(2 new, 1 updated)"}));
}

TEST(DeviceCopies, AreIndependentOfTheTable) {
  auto manager = new_lan_manager();
  test::ManualClock clock(7);
  refresh_devices(*manager, {seen(v4("10.0.0.20"), {v6("fe80::1")})}, clock);
  // An address the table never saw gives no device, not a default one.
  EXPECT_FALSE(get_device(*manager, mac("00:00:00:00:00:09")).has_value());

  auto copy = get_device(*manager, kNeighbor);
  auto listed = list_devices(*manager);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, kNeighbor);
  EXPECT_EQ(listed[0].second, *copy);

  // Changing the optional from get_device and the pair from list_devices must leave the table as
  // it was, which the fresh read below checks.
  copy->ipv6_addresses.clear();
  copy->hostname = "changed";
  listed[0].second.ipv4_history.push_back(v4("1.2.3.4"));
  auto again = get_device(*manager, kNeighbor);
  EXPECT_EQ(again->ipv6_addresses, std::vector<Ipv6Address>{v6("fe80::1")});
  EXPECT_EQ(again->hostname, "");
  EXPECT_TRUE(again->ipv4_history.empty());
}

}  // namespace
}  // namespace mp

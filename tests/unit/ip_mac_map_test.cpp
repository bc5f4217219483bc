/*
 * Tests the IP-to-MAC table built from neighbour and address listing text, and the cache in front
 * of it. build_ip_mac_map is fed canned listings and a stub interface MAC lookup, and its result
 * is compared as sorted text pairs. IpMacCache is driven by a builder that counts its calls and a
 * clock the test moves, so each step shows whether a call hit the cache or rebuilt.
 */
#include "utils/ip_mac_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mp {
namespace {

// The table as sorted text pairs, easy to compare and to read in a failure.
std::map<std::string, std::string> show_pairs(const IpMacMap& map) {
  std::map<std::string, std::string> out;
  for (const auto& [ip, mac] : map) out[format_ipv4(ip)] = format_mac(mac);
  return out;
}

constexpr const char* kNeigh =
    "192.168.1.20 dev br-lan lladdr 02:00:00:00:00:20 REACHABLE\n"
    "192.168.1.21 dev br-lan lladdr 02:00:00:00:00:21 STALE\n"
    "192.168.1.22 dev br-lan  FAILED\n"
    "192.168.1.23 dev br-lan lladdr 02:00:00:00:00:23 INCOMPLETE\n"
    "192.168.1.24 dev br-lan lladdr zz:00:00:00:00:24 REACHABLE\n"
    "192.168.1.25 dev br-lan lladdr\n"
    "fe80::1 dev br-lan lladdr 02:00:00:00:00:26 REACHABLE\n"
    "192.168.1.1 dev br-lan lladdr 02:00:00:00:00:99 STALE\n"
    "10.9.0.10 dev veth0 lladdr 02:00:00:00:00:10 REACHABLE\n";

// Two addresses where one is a prefix of the other, a veth with its "@peer" suffix and
// loopback.
constexpr const char* kAddr =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "5: br-lan: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n"
    "    link/ether 0a:1b:2c:3d:4e:5f brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.168.1.1/24 brd 192.168.1.255 scope global br-lan\n"
    "    inet 10.9.0.10/24 scope global br-lan\n"
    "7: veth0@if6: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP\n"
    "    inet 10.9.0.1/24 scope global veth0\n";

// Stub MAC lookup by interface name: br-lan and veth0 have a MAC, and every other name, lo and wan
// included, has none.
std::optional<MacAddress> fake_sysfs(std::string_view iface) {
  if (iface == "br-lan") return MacAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  if (iface == "veth0") return MacAddress{0x0a, 0, 0, 0, 0, 0x01};
  return std::nullopt;
}

TEST(IpMacMap, JoinsNeighboursAndOwnAddresses) {
  struct Row {
    const char* name;
    std::string neigh;
    std::string addr;
    std::map<std::string, std::string> expected;
  };
  const Row rows[] = {
      {"usable neighbours only",
       kNeigh,
       "",
       {{"192.168.1.20", "02:00:00:00:00:20"},
        {"192.168.1.21", "02:00:00:00:00:21"},
        {"192.168.1.1", "02:00:00:00:00:99"},
        {"10.9.0.10", "02:00:00:00:00:10"}}},
      {"own addresses replace neighbours, exact tokens, peer suffix cut",
       kNeigh,
       kAddr,
       {{"192.168.1.20", "02:00:00:00:00:20"},
        {"192.168.1.21", "02:00:00:00:00:21"},
        {"192.168.1.1", "0a:1b:2c:3d:4e:5f"},
        {"10.9.0.10", "0a:1b:2c:3d:4e:5f"},
        {"10.9.0.1", "0a:00:00:00:00:01"}}},
      {"interface without a readable MAC leaves its address out",
       "",
       "3: wan: <UP>\n    inet 203.0.113.5/24 scope global wan\n",
       {}},
      {"address line before any interface header", "", "    inet 192.0.2.1/24\n", {}},
      {"both commands printed nothing", "", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show_pairs(build_ip_mac_map(row.neigh, row.addr, fake_sysfs)), row.expected);
  }
}

TEST(IpMacCache, RebuildsOnlyAfterFiveMonotonicSeconds) {
  using std::chrono::seconds;
  std::chrono::steady_clock::time_point now{seconds(1000)};
  int rebuilds = 0;
  bool failing = false;
  // Each build bumps rebuilds and returns one key, 10.0.0.N with N the call count, so a returned
  // map shows which build made it.
  IpMacCache cache(
      [&]() -> Result<IpMacMap> {
        ++rebuilds;
        if (failing) return fail("Failed to execute ip -4 neigh show: gone\n");
        IpMacMap map;
        map[{10, 0, 0, std::uint8_t(rebuilds)}] = MacAddress{};
        return map;
      },
      [&] { return now; });

  struct Step {
    const char* name;
    seconds advance;
    bool failing;
    int rebuilds_after;
  };
  // From t = 1000 s the steps land at 1000 (build), 1004 (hit), 1005 (rebuild, five seconds after
  // the first build), 1008 (hit), 1010 (failed build) and 1010 again (rebuild).
  const Step steps[] = {
      {"first call builds", seconds(0), false, 1},
      {"within five seconds served from the cache", seconds(4), false, 1},
      {"expiry counted from the rebuild, not the last hit", seconds(1), false, 2},
      {"cached again after the rebuild", seconds(3), false, 2},
      {"a failed rebuild is handed on", seconds(2), true, 3},
      {"and leaves nothing cached: the next call rebuilds", seconds(0), false, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    now += step.advance;
    failing = step.failing;
    const auto map = cache.get_ip_mac_map();
    EXPECT_EQ(rebuilds, step.rebuilds_after);
    if (step.failing) {
      ASSERT_FALSE(map.has_value());
      EXPECT_EQ(map.error().message(), "Failed to execute ip -4 neigh show: gone\n");
    } else {
      ASSERT_TRUE(map.has_value()) << map.error().message();
      EXPECT_TRUE(map->contains({10, 0, 0, std::uint8_t(step.rebuilds_after)}));
    }
  }
}

}  // namespace
}  // namespace mp

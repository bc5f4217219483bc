/*
 * Checks the subnet map setup against a fake writer. Each test hands configure_ipv4_subnets or
 * configure_ipv6_subnets a lambda that records every slot write in a std::map, then compares the
 * enabled slots, the number of writes and the captured log lines with a table of rows. A third
 * test calls the IPv6 log masking, the classification and the prefix comparison directly.
 */
#include "ebpf/subnet_maps.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/addresses.hpp"
#include "support/log_capture.hpp"

namespace mp {
namespace {

using test::listed_subnets;
using test::v6;

// Reads exactly four bytes, so the caller must pass at least four readable bytes.
std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

TEST(SubnetMaps, FillsTheIpv4SlotsFromTheInterfaceAndTheAdditionalList) {
  struct Row {
    const char* name;
    std::string additional;
    // Index i of this vector is the expected content of slot i. Any slot at or past its size must
    // be disabled.
    std::vector<std::string> slots;  // "network/mask" of the enabled slots from 0
    std::vector<std::string> lines;  // expected log lines after the interface line
  };
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? "," : "") + std::to_string(i) + ".0.0.0/8";
  std::vector<std::string> fifteen = {"192.168.1.1/255.255.255.0"};
  for (int i = 1; i <= 15; ++i) fifteen.push_back(std::to_string(i) + ".0.0.0/255.0.0.0");
  const Row rows[] = {
      {"interface only", "", {"192.168.1.1/255.255.255.0"}, {}},
      {"pieces trimmed, empty piece skipped",
       " 10.0.0.0/8, ,192.168.5.7/24 ",
       {"192.168.1.1/255.255.255.0", "10.0.0.0/255.0.0.0", "192.168.5.0/255.255.255.0"},
       {"[INFO  marrowtide_pellmoray::command] Configured IPv4 subnet 1: 10.0.0.0/255.0.0.0 "
        "(additional)",
        "[INFO  marrowtide_pellmoray::command] Configured IPv4 subnet 2: "
        "192.168.5.0/255.255.255.0 (additional)"}},
      {"a piece that did not parse takes no slot",
       "bad,10.0.0.0/8",
       {"192.168.1.1/255.255.255.0", "10.0.0.0/255.0.0.0"},
       {"[INFO  marrowtide_pellmoray::command] Configured IPv4 subnet 1: 10.0.0.0/255.0.0.0 "
        "(additional)"}},
      {"twenty subnets: fifteen fit, the sixteenth is named",
       twenty,
       fifteen,
       {"[WARN  marrowtide_pellmoray::command] Maximum 16 IPv4 subnets supported, ignoring: "
        "16.0.0.0/8"}},
  };
  InterfaceInfo info;
  info.ipv4 = {192, 168, 1, 1};
  info.netmask = {255, 255, 255, 0};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log(spdlog::level::info);
    // Keyed by slot, so a later write to the same slot replaces the earlier one and only the last
    // write is checked.
    std::map<std::uint32_t, Ipv4SubnetEntry> map;
    int writes = 0;
    const auto result = configure_ipv4_subnets(
        [&](std::uint32_t slot, const Ipv4SubnetEntry& e) -> Result<void> {
          ++writes;
          map[slot] = e;
          return {};
        },
        info, listed_subnets(row.additional));
    ASSERT_TRUE(result.has_value());
    // All 16 slots must be written, including the ones left disabled.
    ASSERT_EQ(map.size(), 16u);
    for (const auto& [slot, entry] : map) {
      if (slot < row.slots.size()) {
        EXPECT_EQ(entry.enabled, 1);
        EXPECT_EQ(dotted(entry.network_addr) + "/" + dotted(entry.subnet_mask), row.slots[slot]);
      } else {
        EXPECT_EQ(entry.enabled, 0) << slot;
      }
    }
    // Expects 16 writes plus one per enabled slot: 17 for the interface-only row and 32 for the
    // twenty-subnet row. Because the map keeps the last write, each enabled slot's last write must
    // carry its enabled entry.
    EXPECT_EQ(writes, 16 + static_cast<int>(row.slots.size()));
    std::string text;
    for (const auto& line : log.lines()) text += line + "\n";
    // Every row expects the interface line for slot 0, whatever the additional list holds.
    EXPECT_NE(text.find("Configured IPv4 subnet 0: 192.168.1.1/255.255.255.0 (interface subnet)"),
              std::string::npos);
    // Appending "\n" anchors the match at a line end, so a captured line with extra trailing text
    // does not pass.
    for (const auto& line : row.lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
  }
}

// Three prefixes give 3 writes plus 13 disabling writes, 16 in all. Seventeen prefixes fill the 16
// slots and the seventeenth is dropped, so no slot is cleared. A failure at slot 1 returns an
// error after 2 writes, with only slot 0 recorded.
TEST(SubnetMaps, WritesIpv6PrefixesAndStopsAtTheFirstFailedWrite) {
  std::vector<Ipv6Prefix> three = {
      {v6("fd00::1"), 64}, {v6("2001:db8::1"), 64}, {v6("fe80::1"), 64}};
  std::vector<Ipv6Prefix> seventeen(17, Ipv6Prefix{v6("fd00::1"), 48});
  struct Row {
    const char* name;
    std::vector<Ipv6Prefix> prefixes;
    int failing_slot;  // -1: none
    int enabled;
    int writes;
  };
  const Row rows[] = {
      {"three prefixes clear the other thirteen", three, -1, 3, 16},
      {"seventeen prefixes: sixteen written, none cleared", seventeen, -1, 16, 16},
      {"failure on slot 1 stops there", three, 1, 1, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::uint32_t, Ipv6SubnetEntry> map;
    int writes = 0;
    const auto result = configure_ipv6_subnets(
        [&](std::uint32_t slot, const Ipv6SubnetEntry& e) -> Result<void> {
          ++writes;
          // The failing slot's entry is never stored in the map, so it adds nothing to the enabled
          // count.
          if (static_cast<int>(slot) == row.failing_slot) return fail("update failed");
          map[slot] = e;
          return {};
        },
        row.prefixes);
    EXPECT_EQ(result.has_value(), row.failing_slot < 0);
    EXPECT_EQ(writes, row.writes);
    int enabled = 0;
    // Sums the enabled field, so this relies on it being 0 or 1.
    for (const auto& [slot, entry] : map) enabled += entry.enabled;
    EXPECT_EQ(enabled, row.enabled);
  }
}

// Only the GUA rows are masked in the log text. 2001:db8::1 keeps its first two groups and last
// group, with each group between them starred, while 2001::1 becomes "2001:****:****". fec0::1 and
// 4000::1 fall outside every named range and come back as Other and Unknown.
TEST(SubnetMaps, ClassifiesAndMasksIpv6ForTheLog) {
  struct Row {
    const char* address;
    const char* text;
    const char* type;
    const char* network;
  };
  const Row rows[] = {
      {"2001:db8::1", "2001:db8:****:****:****:****:****:1", "GUA", "WAN"},
      {"2001::1", "2001:****:****", "GUA", "WAN"},
      {"fe80::1", "fe80::1", "Link-Local", "LAN"},
      {"fd00::1", "fd00::1", "ULA", "LAN"},
      {"::", "::", "Unspecified", "Special"},
      {"::1", "::1", "Loopback", "Local"},
      {"fec0::1", "fec0::1", "Other", "Unknown"},
      {"ff02::1", "ff02::1", "Multicast", "Special"},
      {"4000::1", "4000::1", "Other", "Unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const auto address = v6(row.address);
    EXPECT_EQ(ipv6_log_text(address), row.text);
    EXPECT_EQ(classify_ipv6(address).type, row.type);
    EXPECT_EQ(classify_ipv6(address).network, row.network);
  }
  const std::vector<Ipv6Prefix> a = {{v6("fd00::1"), 64}, {v6("fd00::2"), 64}};
  const std::vector<Ipv6Prefix> reordered = {a[1], a[0]};
  // The comparison depends on order: the same two prefixes swapped count as a change, and so does
  // an empty list.
  EXPECT_FALSE(ipv6_prefixes_changed(a, a));
  EXPECT_TRUE(ipv6_prefixes_changed(a, reordered));
  EXPECT_TRUE(ipv6_prefixes_changed(a, {}));
}

}  // namespace
}  // namespace mp

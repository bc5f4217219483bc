/*
 * Supplies the LAN constants, frame builders and text renderings that the data-plane tables
 * compare against. traffic_text reads every entry of the plane's traffic map, and expected_text
 * takes a hand-written list of devices. Both sort by MAC and format each device through
 * counters_text, so the two strings match line for line exactly when every device's counters
 * agree.
 */
#pragma once

// Names and helpers shared by the data-plane tables.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dataplane/dataplane_harness.hpp"
#include "support/frame_builder.hpp"

namespace mp::test {

// The LAN: 192.168.1.0/24 and fd00:1::/64; the router and two hosts.
inline const MacAddress kRouter = mac(0x01);
inline const MacAddress kHostA = mac(0x0a);
inline const MacAddress kHostB = mac(0x0b);
inline const std::string kHostAIp = "192.168.1.10";
inline const std::string kHostBIp = "192.168.1.20";
inline const std::string kInternetIp = "8.8.8.8";
inline const std::string kOtherInternetIp = "1.1.1.1";
inline const std::string kHostAIp6 = "fd00:1::10";
inline const std::string kHostBIp6 = "fd00:1::20";
inline const std::string kInternetIp6 = "2001:db8::1";

inline std::vector<Ipv4Subnet> lan_ipv4() {
  return {{"192.168.1.1", "255.255.255.0"}};
}
inline std::vector<Ipv6Subnet> lan_ipv6() {
  return {{"fd00:1::1", 64}};
}

// A UDP datagram whose IPv4 total length is `ip_length` (at least 28).
inline std::vector<std::uint8_t> ipv4_udp(const MacAddress& src_mac, const MacAddress& dst_mac,
                                          const std::string& src, const std::string& dst,
                                          std::size_t ip_length) {
  // The payload is ip_length minus the 20-byte IPv4 header and the 8-byte UDP header, so an
  // ip_length of 100 gives 72 payload bytes.
  return Frame()
      .eth(src_mac, dst_mac)
      .ipv4(src, dst)
      .udp(40000, 443)
      .payload(ip_length - 28)
      .bytes();
}

inline std::vector<std::uint8_t> cut(std::vector<std::uint8_t> frame, std::size_t size) {
  // This only shortens the frame: a size past the end leaves it whole rather than padding it, so a
  // 60-byte frame cut to 14 keeps just the Ethernet header.
  frame.resize(std::min(size, frame.size()));
  return frame;
}

// One expected device row; the counters default to zero, so a row need only set the ones it
// expects to move.
struct DeviceCounters {
  MacAddress mac;
  std::uint64_t lan_tx = 0, lan_rx = 0, wan_tx = 0, wan_rx = 0;
};

inline std::string counters_text(const MacAddress& device, const TrafficCounters& c) {
  return format_mac(device) + " lan_tx=" + std::to_string(c.lan_tx_bytes) +
         " lan_rx=" + std::to_string(c.lan_rx_bytes) + " wan_tx=" + std::to_string(c.wan_tx_bytes) +
         " wan_rx=" + std::to_string(c.wan_rx_bytes) + "\n";
}

// The whole of WEMB_TRAFFIC as text, sorted by MAC, so a mismatch shows every device.
inline Result<std::string> traffic_text(const Dataplane& plane) {
  auto entries = plane.traffic.entries();
  // A failed read of the map passes its error on instead of yielding an empty text.
  if (!entries) return std::unexpected(entries.error());
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [device, counters] : *entries) text += counters_text(device, counters);
  return text;
}

inline std::string expected_text(std::vector<DeviceCounters> devices) {
  std::sort(devices.begin(), devices.end(),
            [](const auto& a, const auto& b) { return a.mac < b.mac; });
  std::string text;
  for (const auto& d : devices) {
    // Aggregate initialisation: the four values must follow the declaration order of
    // TrafficCounters's fields.
    text += counters_text(d.mac, TrafficCounters{d.lan_tx, d.lan_rx, d.wan_tx, d.wan_rx});
  }
  return text;
}

}  // namespace mp::test

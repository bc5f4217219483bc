#pragma once

// Builds Ethernet frames layer by layer for the data-plane tests and benchmarks. Lengths, next
// protocol fields and IPv4 checksums are filled in when the frame is built, unless a layer
// overrides them on purpose (malformed frames).
//
//   Frame().eth(src, dst).ipv4("192.168.1.10", "8.8.8.8").udp(40000, 53).dns({...}).bytes()

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/mac.hpp"

namespace mp::test {

inline constexpr std::uint16_t kEtherIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherIpv6 = 0x86DD;
inline constexpr std::uint16_t kEtherArp = 0x0806;
inline constexpr std::uint16_t kEtherVlan = 0x8100;

// The fixed 12 bytes of a DNS message; a question for `question` follows unless it is empty.
struct DnsHeader {
  std::uint16_t id = 0x1234;
  std::uint16_t flags = 0x0100;  // standard query, recursion desired
  std::uint16_t questions = 1;
  std::uint16_t answers = 0;
  std::uint16_t authority = 0;
  std::uint16_t additional = 0;
  std::string question = "example.com";
};

class Frame {
 public:
  // `ether_type` is taken from the next layer when not given.
  Frame& eth(const MacAddress& src, const MacAddress& dst,
             std::optional<std::uint16_t> ether_type = std::nullopt);
  // An 802.1Q tag after the addresses; the inner type comes from the next layer.
  Frame& vlan(std::uint16_t id);
  // `ihl` in 32-bit words (options are zero bytes); `total_length` overrides the computed one.
  Frame& ipv4(const std::string& src, const std::string& dst, std::uint8_t ihl = 5,
              std::optional<std::uint16_t> total_length = std::nullopt);
  Frame& ipv6(const std::string& src, const std::string& dst,
              std::optional<std::uint16_t> payload_length = std::nullopt);
  // An IPv6 extension header of type `kind` (0, 43, 44, 60, ...) of 8 + 8 * units bytes.
  Frame& ipv6_extension(std::uint8_t kind, std::uint8_t units = 0);
  Frame& udp(std::uint16_t src_port, std::uint16_t dst_port);
  // `data_offset` in 32-bit words. A DNS layer after TCP gets its 2-byte length prefix.
  Frame& tcp(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t data_offset = 5);
  Frame& dns(const DnsHeader& header = {});
  Frame& payload(std::size_t size, std::uint8_t fill = 0xAB);
  Frame& raw(std::vector<std::uint8_t> bytes);

  std::vector<std::uint8_t> bytes() const;

 private:
  enum class Kind { kEth, kVlan, kIpv4, kIpv6, kIpv6Ext, kUdp, kTcp, kDns, kRaw };
  // One layer; only the fields of its kind are used.
  struct Layer {
    Kind kind = Kind::kRaw;
    MacAddress src_mac{}, dst_mac{};
    std::string src_ip{}, dst_ip{};
    std::uint16_t src_port = 0, dst_port = 0;
    std::uint8_t words = 0;  // IHL, TCP data offset, extension units
    std::uint8_t ext_kind = 0;
    std::optional<std::uint16_t> field{};  // ether type, VLAN id, or a length override
    DnsHeader dns{};
    std::vector<std::uint8_t> raw{};
  };

  std::vector<Layer> layers_;
};

// Addresses for the tables.
MacAddress mac(std::uint8_t last);

}  // namespace mp::test

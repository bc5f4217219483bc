/*
 * Turns one item from the kernel ring buffer into a DNS message for process_dns_packet, or into
 * throttled warnings and debug text when it cannot. handle_dns_ring_item copies the item's header,
 * limits the frame to the bytes really delivered, and calls extract_dns_payload, which walks the
 * Ethernet and IP headers and hands the transport to strip_transport. Frames that are not DNS are
 * described by describe_non_dns_packet and frame_info_text, and that description is built only
 * when debug logging is on. Header fields are read at fixed offsets, each after a length check on
 * the frame.
 */
#include "modules/dns/ring_item.hpp"

#include <cstring>

#include <fmt/format.h>

#include "modules/dns/log_text.hpp"
#include "utils/ip_address.hpp"
#include "utils/ipv6_text.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// The item starts with a raw PacketHeader, and the frame follows it directly.
constexpr std::size_t kItemHeaderBytes = sizeof(PacketHeader);
constexpr std::size_t kFrameEthernetBytes = 14;
constexpr std::uint16_t kFrameIpv4 = 0x0800;
constexpr std::uint16_t kFrameIpv6 = 0x86DD;
constexpr std::uint16_t kFrameArp = 0x0806;
constexpr std::uint8_t kFrameTcp = 6;
constexpr std::uint8_t kFrameUdp = 17;
constexpr std::uint16_t kDnsServerPort = 53;
constexpr std::size_t kMaxExtensionHeaders = 3;
// Only this many frame bytes are dumped; the rest is summarised as a count.
constexpr std::size_t kDumpBytes = 64;
// Each 16-byte row after the first starts on a new line with this indent, and the tail line uses
// it too.
constexpr std::string_view kDumpIndent = "\n                        ";

// Reads a big-endian 16-bit field, so the caller must have checked that at + 1 lies inside
// `bytes`. For example, 0x86 0xDD gives 0x86DD.
std::uint16_t frame_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::string frame_ipv4_text(std::span<const std::uint8_t> bytes, std::size_t at) {
  return format_ipv4({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
}

// Copies 16 bytes from `at`, so the caller must have checked that the frame reaches at + 16.
std::string frame_ipv6_text(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::array<std::uint8_t, 16> address{};
  std::memcpy(address.data(), bytes.data() + at, address.size());
  return format_ipv6(address);
}

// Any non-zero direction counts as egress.
const char* frame_direction_text(const PacketHeader& header) {
  return header.direction == 0 ? "Ingress" : "Egress";
}

// The transport layer at `l4`: port 53 on either side, then the start of the message.
std::optional<CapturedDnsPacket> strip_transport(std::span<const std::uint8_t> frame,
                                                 std::uint8_t protocol, std::size_t l4) {
  const std::size_t n = frame.size();
  CapturedDnsPacket packet;
  packet.frame = frame;
  // UDP has a fixed 8-byte header, so the message starts at l4 + 8; a datagram with an empty
  // payload still passes here.
  if (protocol == kFrameUdp) {
    if (n < l4 + 8) return std::nullopt;
    packet.protocol = "UDP";
    packet.payload_offset = l4 + 8;
  } else if (protocol == kFrameTcp) {
    // TCP needs 20 bytes before the data-offset nibble at l4 + 12 can be read. That nibble counts
    // 32-bit words, so 5 (a bare 20-byte header) is the least; 8 words put the payload 32 bytes
    // in.
    if (n < l4 + 20) return std::nullopt;
    const std::size_t words = frame[l4 + 12] >> 4;
    if (words < 5) return std::nullopt;
    const std::size_t payload = l4 + words * 4;
    // The segment must hold the 2-byte length prefix and at least one byte after it.
    if (n < payload || n <= payload + 2) return std::nullopt;
    packet.protocol = "TCP";
    // For example, with l4 = 34 and 5 words the payload is at 54, so the message starts at 56 and
    // the frame needs at least 57 bytes.
    packet.payload_offset = payload + 2;
  } else {
    return std::nullopt;
  }
  // Both protocol branches have already checked at least l4 + 8 bytes, which covers both ports.
  // Either port may be 53, so queries and responses both pass.
  packet.source_port = frame_be16(frame, l4);
  packet.destination_port = frame_be16(frame, l4 + 2);
  if (packet.source_port != kDnsServerPort && packet.destination_port != kDnsServerPort)
    return std::nullopt;
  return packet;
}

std::string protocol_name_ipv4(std::uint8_t protocol) {
  switch (protocol) {
    case kFrameUdp:
      return "UDP";
    case kFrameTcp:
      return "TCP";
    case 1:
      return "ICMP";
    default:
      return "Unknown";
  }
}

// Both 1 and 58 are named ICMPv6 here.
std::string protocol_name_ipv6(std::uint8_t protocol) {
  switch (protocol) {
    case kFrameUdp:
      return "UDP";
    case kFrameTcp:
      return "TCP";
    case 1:
    case 58:
      return "ICMPv6";
    default:
      return "Unknown";
  }
}

// Called only for the debug description, and it relies on the caller's 14-byte check for the
// EtherType. Unlike extract_dns_payload, it reports what it can from short frames: just "IPv4"
// below 34 bytes, or "IPv6" below 54.
std::string frame_info_text(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  const std::uint16_t ether_type = frame_be16(frame, 12);
  if (ether_type == kFrameArp) return "ARP";
  if (ether_type == kFrameIpv4) {
    std::string info = "IPv4";
    if (n < 34) return info;
    const std::uint8_t protocol = frame[23];
    info += fmt::format(" Protocol:{} {}->{}", protocol_name_ipv4(protocol),
                        frame_ipv4_text(frame, 26), frame_ipv4_text(frame, 30));
    // The transport starts at 14 plus the IHL bytes, and ports are shown only when its first 4
    // bytes lie inside the frame.
    const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
    if ((protocol == kFrameUdp || protocol == kFrameTcp) && n >= kFrameEthernetBytes + ihl + 4) {
      const std::size_t l4 = kFrameEthernetBytes + ihl;
      info += fmt::format(" Port:{}->{}", frame_be16(frame, l4), frame_be16(frame, l4 + 2));
    }
    return info;
  }
  if (ether_type == kFrameIpv6) {
    std::string info = "IPv6";
    if (n < 54) return info;
    const std::uint8_t next = frame[20];
    info += fmt::format(" Protocol:{} {}->{}", protocol_name_ipv6(next), frame_ipv6_text(frame, 22),
                        frame_ipv6_text(frame, 38));
    // Ports are read at 54 and 56, right after the fixed IPv6 header, without walking extension
    // headers, so they are shown only when the next header is UDP or TCP directly.
    if ((next == kFrameUdp || next == kFrameTcp) && n >= 58) {
      info += fmt::format(" Port:{}->{}", frame_be16(frame, 54), frame_be16(frame, 56));
    }
    return info;
  }
  // For example, an EtherType of 0x88CC gives "Unknown(0x88CC)".
  return fmt::format("Unknown(0x{:04X})", ether_type);
}

}  // namespace

std::optional<CapturedDnsPacket> extract_dns_payload(const PacketHeader& header,
                                                     std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (n < kFrameEthernetBytes) return std::nullopt;
  const std::uint16_t ether_type = frame_be16(frame, 12);
  std::optional<CapturedDnsPacket> packet;
  std::string source;
  std::string destination;
  if (ether_type == kFrameIpv4) {
    // 34 bytes hold the Ethernet header plus the smallest IPv4 header, so the protocol at 23 and
    // the addresses at 26 and 30 can be read.
    if (n < 34) return std::nullopt;
    // The IHL is the low nibble of the first IP byte, counted in 32-bit words: 0x45 gives 20
    // bytes, and 0x46 puts the transport at 38. Values below 20 bytes are refused.
    const std::size_t ihl = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
    if (ihl < 20 || n < kFrameEthernetBytes + ihl) return std::nullopt;
    packet = strip_transport(frame, frame[23], kFrameEthernetBytes + ihl);
    if (!packet) return std::nullopt;
    source = frame_ipv4_text(frame, 26);
    destination = frame_ipv4_text(frame, 30);
  } else if (ether_type == kFrameIpv6) {
    // 54 bytes hold the Ethernet header plus the fixed 40-byte IPv6 header: the next-header byte
    // is at 20 and the addresses are at 22 and 38.
    if (n < 54) return std::nullopt;
    std::uint8_t next = frame[20];
    std::size_t offset = 54;
    // At most three extension headers are skipped; a fourth ends in nothing.
    for (std::size_t skipped = 0; next != kFrameUdp && next != kFrameTcp; ++skipped) {
      // Every value up to 59 other than TCP and UDP is walked as an extension header.
      if (skipped == kMaxExtensionHeaders || next > 59) return std::nullopt;
      if (offset + 8 > n) return std::nullopt;
      // An extension header's second byte counts 8-byte units beyond its first 8 bytes, so a value
      // of 1 makes the header 16 bytes long.
      const std::size_t length = 8 + 8 * static_cast<std::size_t>(frame[offset + 1]);
      if (offset + length > n) return std::nullopt;
      next = frame[offset];
      offset += length;
    }
    packet = strip_transport(frame, next, offset);
    if (!packet) return std::nullopt;
    source = frame_ipv6_text(frame, 22);
    destination = frame_ipv6_text(frame, 38);
  } else {
    return std::nullopt;
  }
  // The addresses and timestamp are filled in only after the transport has been accepted, so a
  // refused frame costs no address formatting.
  packet->source_ip = std::move(source);
  packet->destination_ip = std::move(destination);
  packet->timestamp = header.timestamp;
  return packet;
}

std::string describe_non_dns_packet(const PacketHeader& header,
                                    std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  // For example, a 100-byte frame shows 64 bytes in four rows of 16, followed by "... (36 more
  // bytes)".
  const std::size_t shown = std::min(n, kDumpBytes);
  std::string dump;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) dump += (i % 16 == 0) ? std::string(kDumpIndent) : std::string(" ");
    dump += fmt::format("{:02x}", frame[i]);
  }
  const std::string tail =
      n > kDumpBytes ? fmt::format("{}... ({} more bytes)", kDumpIndent, n - kDumpBytes) : "";
  // The length is shown as usable bytes over packet_len, the packet length the header reports.
  return fmt::format(
      "Non-DNS packet details:\nDirection: {}\nTimestamp: {}ns\nInterface: {}\nLength: {}/{} "
      "bytes\nEthType: 0x{:04X}\nInfo: {}\nPacket dump (first {} bytes):\n{}{}",
      frame_direction_text(header), header.timestamp, header.ifindex, n, header.packet_len,
      frame_be16(frame, 12), frame_info_text(frame), shown, dump, tail);
}

void handle_dns_ring_item(std::span<const std::uint8_t> item, DnsCaptureContext& context) {
  const auto log = logging::get(logging::kMonitorDns);
  const auto now = RepeatedWarningLog::Clock::now();
  // Runs on every item, before any warning is considered, with the same `now` that those warnings
  // use.
  context.warnings.close_passed(now);
  // An item shorter than PacketHeader cannot be parsed at all. The warning text is also the key
  // passed to `first`, which decides whether the warning is written.
  if (item.size() < kItemHeaderBytes) {
    if (context.warnings.first("DNS RingBuf item too small", now)) {
      log->warn("DNS RingBuf item too small: {} bytes (expected at least {})", item.size(),
                kItemHeaderBytes);
    }
    return;
  }
  PacketHeader header;
  // The header is copied rather than cast, so an item at any alignment can be read.
  std::memcpy(&header, item.data(), kItemHeaderBytes);
  // The frame is the smaller of the captured length the header claims and what the item really
  // holds after the header. A header claiming 1500 bytes in an item with 60 after it gives n = 60,
  // so no read leaves the item.
  const std::size_t n = std::min<std::size_t>(header.captured_len, item.size() - kItemHeaderBytes);
  const auto frame = item.subspan(kItemHeaderBytes, n);
  // Below 14 bytes not even the EtherType exists. The debug details are logged for every such
  // item, while the warning is written only when `first` allows it.
  if (n < kFrameEthernetBytes) {
    if (context.warnings.first("Received packet too short", now)) {
      log->warn("Received packet too short: {} bytes", n);
    }
    log->debug("Short packet details:\nTimestamp: {}ns\nInterface: {}\nLength: {}/{} bytes",
               header.timestamp, header.ifindex, n, header.packet_len);
    return;
  }
  auto packet = extract_dns_payload(header, frame);
  if (!packet) {
    if (context.warnings.first("Received non-DNS packet", now)) {
      log->warn("Received non-DNS packet [{}] [EthType:0x{:04X}] - eBPF filtering may have issues",
                frame_direction_text(header), frame_be16(frame, 12));
    }
    // The full description is built only when debug output would be written, because it formats a
    // hex dump.
    if (log->should_log(spdlog::level::debug)) log->debug(describe_non_dns_packet(header, frame));
    return;
  }
  // The summary is asked for only when it will be logged; the message is processed either way.
  const bool summarise = log->should_log(spdlog::level::debug);
  const std::string summary = process_dns_packet(*packet, context, summarise);
  if (summarise) {
    log->debug("DNS [{}] [Timestamp:{}ns] [Interface:{}] [Length:{}/{}] => {}",
               frame_direction_text(header), header.timestamp, header.ifindex, n, header.packet_len,
               escape_for_log(summary));
  }
}

}  // namespace mp

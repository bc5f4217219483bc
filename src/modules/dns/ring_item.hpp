#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ebpf/dataplane_records.hpp"
#include "modules/dns/dns_packet.hpp"

namespace mp {

// Walks the Ethernet, IPv4 or IPv6 (up to three extension headers) and UDP or TCP headers of
// `frame` (its usable bytes only) to a DNS message on port 53; nothing when the frame is not
// DNS. TCP messages start past their 2-byte length prefix. Reads no byte outside `frame`.
std::optional<CapturedDnsPacket> extract_dns_payload(const PacketHeader& header,
                                                     std::span<const std::uint8_t> frame);

// The multi-line debug description of a captured frame that is not DNS: direction, times,
// lengths, what its headers say, and a hex dump of its first 64 bytes.
std::string describe_non_dns_packet(const PacketHeader& header,
                                    std::span<const std::uint8_t> frame);

// Handles one ring-buffer item: checks its size, strips the headers, records the DNS message,
// and logs what became of it (a warning for an item that is too small, too short or not DNS).
void handle_dns_ring_item(std::span<const std::uint8_t> item, DnsCaptureContext& context);

}  // namespace mp

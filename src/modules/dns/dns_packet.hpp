#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modules/dns/dns_store.hpp"
#include "utils/log.hpp"
#include "utils/mac.hpp"
#include "utils/repeated_warning_log.hpp"

namespace mp {

struct HostnameBindings;

// A DNS message found in a captured frame.
struct CapturedDnsPacket {
  std::span<const std::uint8_t> frame;  // the usable bytes of the frame (n of them)
  std::size_t payload_offset = 0;       // first byte of the DNS message (TCP: past the prefix)
  std::string_view protocol;            // "UDP" or "TCP"
  std::string source_ip;
  std::string destination_ip;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint64_t timestamp = 0;  // kernel monotonic nanoseconds
};

// What recording a message needs: the store, the host names, the cap, and the LAN device of an
// address (a lookup that never waits on a command).
struct DnsCaptureContext {
  std::shared_ptr<DnsQueryStore> store;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::uint64_t max_records = 0;
  std::function<std::optional<MacAddress>(std::string_view ip)> find_device;
  // Warnings that the LAN's packets can cause at any rate.
  RepeatedWarningLog warnings{logging::kMonitorDns};
};

// Decodes the message, records it (a response matched to its query first, both then carrying
// the response time) within the cap, and returns the one-line summary of the packet. A message
// too short for its header, one the decoder refuses, or one without a question records nothing
// and is still summarised. Never fails. The summary only goes to the debug log: with
// `summarise` false it is not made (the same record, an empty text), which the drain spares
// itself when that log is off.
std::string process_dns_packet(const CapturedDnsPacket& packet, DnsCaptureContext& context,
                               bool summarise = true);

}  // namespace mp

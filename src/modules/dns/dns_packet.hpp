#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "modules/dns/device_directory.hpp"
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

// A decoded record waiting for its device before it is stored.
struct HeldDnsRecord {
  DnsQueryRecord record;
  std::uint64_t awaited_build = 0;  // the device table build it waits for; 0: not looked up yet
};

// What recording a message needs: the store, the host names, the cap, and the LAN devices of
// the addresses (lookups that never wait on a command). Touched by the drain only.
struct DnsCaptureContext {
  std::shared_ptr<DnsQueryStore> store;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::uint64_t max_records = 0;
  // None: every record goes without a device.
  std::shared_ptr<DnsDeviceDirectory> devices;
  // The records decoded but not stored yet, in arrival order: the first waits for a device
  // table being rebuilt, and the others wait behind it, so that the store keeps arrival order
  // and a response still finds its query stored before it.
  std::deque<HeldDnsRecord> held;
  // Warnings that the LAN's packets can cause at any rate.
  RepeatedWarningLog warnings{logging::kMonitorDns};
};

// The records held back while a device table is rebuilt stay below this many: past it the
// drain waits for the rebuild, as it would for `ip` itself.
inline constexpr std::size_t kMaxHeldDnsRecords = 4096;

// Decodes the message, records it (a response matched to its query first, both then carrying
// the response time) within the cap, and returns the one-line summary of the packet. The record
// is stored once its device is known: at once from a fresh device table, else held (with every
// record after it) until the rebuilt table lands (store_held_dns_records). A message
// too short for its header, one the decoder refuses, or one without a question records nothing
// and is still summarised. Never fails. The summary only goes to the debug log: with
// `summarise` false it is not made (the same record, an empty text), which the drain spares
// itself when that log is off.
std::string process_dns_packet(const CapturedDnsPacket& packet, DnsCaptureContext& context,
                               bool summarise = true);

// Stores the held records, oldest first, each with its device and the response matched to its
// query, up to the first whose device table has not landed yet; with `wait`, waits for the
// tables instead (the stop). The drain calls it at every tick, so a record waits for its table
// and a tick at most. Returns how many records are still held.
std::size_t store_held_dns_records(DnsCaptureContext& context, bool wait);

}  // namespace mp

#pragma once

#include <chrono>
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
  // When the drain took it (on the device directory's clock), which is never before the kernel
  // captured it: the first table built after this knows its device.
  DnsDeviceDirectory::TimePoint captured;
};

// What recording a message needs: the store, the host names, the cap, and the LAN devices of
// the addresses (lookups that never wait on a command). Touched by the drain only.
struct DnsCaptureContext {
  std::shared_ptr<DnsQueryStore> store;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::uint64_t max_records = 0;
  // None: every record goes without a device.
  std::shared_ptr<DnsDeviceDirectory> devices;
  // The records whose address no table knew yet, in arrival order, each waiting for the first
  // table built after its capture. A record whose address a table knows is stored at once; it
  // never has a held record of the same LAN client before it, since a table that knows the
  // address answers those too, and they are stored first: a response still finds its query.
  std::deque<HeldDnsRecord> held;
  // The `landed` count of the tables the held records were last judged by.
  std::uint64_t held_judged = 0;
  // Warnings that the LAN's packets can cause at any rate.
  RepeatedWarningLog warnings{logging::kMonitorDns};
};

// The records held for a device table stay below this many: past it the oldest is stored
// without its device rather than the drain waiting for `ip`.
inline constexpr std::size_t kMaxHeldDnsRecords = 4096;

// How long the stop waits for the device tables of the records still held.
inline constexpr std::chrono::seconds kHeldDnsRecordsStopWait{2};

// Decodes the message, records it (a response matched to its query first, both then carrying
// the response time) within the cap, and returns the one-line summary of the packet. The record
// is stored once its device is known: at once when a device table knows its address, else held
// until the first table built after it lands (store_held_dns_records). A message too short for
// its header, one the decoder refuses, or one without a question records nothing and is still
// summarised. Never fails. The summary only goes to the debug log: with `summarise` false it is
// not made (the same record, an empty text), which the drain spares itself when that log is off.
std::string process_dns_packet(const CapturedDnsPacket& packet, DnsCaptureContext& context,
                               bool summarise = true);

// The drain's tick: starts the device-table builds that are due, and stores the held records
// that the tables landed since answer, oldest first, each with its device and the response
// matched to its query. Never waits. Returns how many records are still held.
std::size_t store_held_dns_records(DnsCaptureContext& context);

// The stop's: waits once, at most `longest_wait`, for the tables of the records still held
// (starting the build they want at once), then stores them all, the rest without a device.
void store_all_held_dns_records(DnsCaptureContext& context,
                                std::chrono::milliseconds longest_wait = kHeldDnsRecordsStopWait);

}  // namespace mp

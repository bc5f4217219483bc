#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mp {

// One captured DNS query or response.
struct DnsQueryRecord {
  // Capture time on the kernel's monotonic clock (nanoseconds since this boot). A record loaded
  // from the file may predate this boot and then reads negative; it orders and matches by this
  // value like any other.
  std::int64_t timestamp = 0;
  // The capture time as the record file gave it (nanoseconds since the Unix epoch). A record
  // captured in this run has none: its wall-clock time is worked out when it is shown or saved,
  // from the clocks as they read then, so a clock set after boot (NTP) still gives the right time.
  std::optional<std::uint64_t> stored_wall_ns;
  std::string domain;
  std::string query_type;
  std::string response_code;
  std::string source_ip;
  std::string destination_ip;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t transaction_id = 0;
  bool is_query = true;
  std::vector<std::string> response_ips;
  std::vector<std::string> response_records;
  std::optional<std::uint64_t> response_time_ms;
  std::string device_mac;
  std::string device_name;

  bool operator==(const DnsQueryRecord&) const = default;
};

// The records in arrival order, oldest first, capped at --dns-max-records. A deque: appends and
// drops at the ends stay cheap and nothing is reserved up front, however large the cap.
//
// Lock order: `mutex` before HostnameBindings' mutex, never the reverse.
struct DnsQueryStore {
  std::mutex mutex;
  std::deque<DnsQueryRecord> records;
};

}  // namespace mp

#pragma once

#include <cstdint>
#include <optional>

#include "modules/dns/dns_record.hpp"

namespace mp {

// Adds `record` at the end and drops the oldest records beyond `max_records` (all of them
// with 0). Call it with the store's lock held.
void append_dns_record(DnsRecordList& records, DnsQueryRecord record, std::uint64_t max_records);

// The newest stored query that `response` answers: the same ID, domain and type, addresses and
// ports swapped, not yet answered and captured before it. Its response time (the gap in whole
// milliseconds, at least 1) is written into the query and into `response`; the matched query
// is returned. Call it with the store's lock held.
const DnsQueryRecord* match_dns_response(DnsRecordList& records, DnsQueryRecord& response);

// The response time of a gap in nanoseconds: at least 1 ms, the fraction dropped.
std::uint64_t response_time_ms(std::int64_t gap_ns);

}  // namespace mp

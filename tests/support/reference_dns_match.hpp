#pragma once

// The DNS store's matching as it was written first: a scan of the whole list from the newest
// record to the oldest. The store's index must match exactly what this scan matches; the
// matching tests hold the two side by side.

#include <cstdint>

#include "modules/dns/dns_record.hpp"

namespace mp::test {

// The newest stored query that `response` answers (the same ID, domain and type, addresses and
// ports swapped, not yet answered, captured before it), with the response time written into
// both; its position, or none.
std::optional<std::size_t> reference_match_dns_response(DnsRecordList& records,
                                                        DnsQueryRecord& response);

// Adds `record` at the end and drops the oldest records beyond `max_records`.
void reference_append_dns_record(DnsRecordList& records, DnsQueryRecord record,
                                 std::uint64_t max_records);

}  // namespace mp::test

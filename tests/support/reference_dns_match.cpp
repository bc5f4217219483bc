/*
 * Reference DNS matching: a newest-first linear scan that pairs a response with its unanswered
 * query, and a bounded append that drops the oldest records.
 */
#include "support/reference_dns_match.hpp"

#include "modules/dns/dns_store.hpp"

namespace mp::test {

std::optional<std::size_t> reference_match_dns_response(DnsRecordList& records,
                                                        DnsQueryRecord& response) {
  // Counting down from size makes the newest match win, and the `i-- > 0` form also stops cleanly
  // on an empty list.
  for (std::size_t i = records.size(); i-- > 0;) {
    const DnsQueryRecord& candidate = records[i];
    // A nonzero response_time_ms marks a query as already answered, so each query is matched at
    // most once.
    if (candidate.transaction_id != response.transaction_id || !candidate.is_query ||
        candidate.response_time_ms || candidate.timestamp >= response.timestamp ||
        candidate.source_port != response.destination_port ||
        candidate.destination_port != response.source_port ||
        candidate.source_ip != response.destination_ip ||
        candidate.destination_ip != response.source_ip || candidate.domain != response.domain ||
        candidate.query_type != response.query_type) {
      continue;
    }
    DnsQueryRecord& query = records.mutable_at(i);
    // Both records receive the same elapsed value, derived from the difference between their
    // timestamps.
    const std::uint64_t elapsed = response_time_ms(response.timestamp - query.timestamp);
    query.response_time_ms = elapsed;
    response.response_time_ms = elapsed;
    return i;
  }
  return std::nullopt;
}

void reference_append_dns_record(DnsRecordList& records, DnsQueryRecord record,
                                 std::uint64_t max_records) {
  records.push_back(std::move(record));
  while (records.size() > max_records) records.pop_front();
}

}  // namespace mp::test

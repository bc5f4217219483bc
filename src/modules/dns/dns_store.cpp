#include "modules/dns/dns_store.hpp"

namespace mp {

void append_dns_record(std::deque<DnsQueryRecord>& records, DnsQueryRecord record,
                       std::uint64_t max_records) {
  records.push_back(std::move(record));
  while (records.size() > max_records) records.pop_front();
}

std::uint64_t response_time_ms(std::int64_t gap_ns) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  if (gap_ns < kNanosPerMilli) return 1;
  return static_cast<std::uint64_t>(gap_ns / kNanosPerMilli);
}

const DnsQueryRecord* match_dns_response(std::deque<DnsQueryRecord>& records,
                                         DnsQueryRecord& response) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    DnsQueryRecord& query = *it;
    if (query.transaction_id != response.transaction_id || !query.is_query ||
        query.response_time_ms || query.timestamp >= response.timestamp ||
        query.source_port != response.destination_port ||
        query.destination_port != response.source_port ||
        query.source_ip != response.destination_ip || query.destination_ip != response.source_ip ||
        query.domain != response.domain || query.query_type != response.query_type) {
      continue;
    }
    const std::uint64_t elapsed = response_time_ms(response.timestamp - query.timestamp);
    query.response_time_ms = elapsed;
    response.response_time_ms = elapsed;
    return &query;
  }
  return nullptr;
}

}  // namespace mp

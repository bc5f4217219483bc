/*
 * Keeps the stored record list and its index of unanswered queries in step: every append, drop and
 * load passes each record to the index, and a matched response writes its response time back into
 * the query.
 */
#include "modules/dns/dns_store.hpp"

namespace mp {

DnsStoredRecords::DnsStoredRecords(DnsRecordList records) : records_(std::move(records)) {
  for (const auto& record : records_) unanswered_.appended(record);
}

void DnsStoredRecords::append(DnsQueryRecord record, std::uint64_t max_records) {
  records_.push_back(std::move(record));
  unanswered_.appended(records_.back());
  // With max_records 0 this drops every record, the new one too.
  while (records_.size() > max_records) {
    unanswered_.dropping_oldest();
    records_.pop_front();
  }
}

void DnsStoredRecords::push_back(DnsQueryRecord record) {
  records_.push_back(std::move(record));
  unanswered_.appended(records_.back());
}

std::uint64_t response_time_ms(std::int64_t gap_ns) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  // A gap under 1 ms, negative ones included, counts as 1; 2'500'000 ns gives 2.
  if (gap_ns < kNanosPerMilli) return 1;
  return static_cast<std::uint64_t>(gap_ns / kNanosPerMilli);
}

const DnsQueryRecord* DnsStoredRecords::match_response(DnsQueryRecord& response) {
  const auto position = unanswered_.take_match(records_, response);
  if (!position) return nullptr;
  // A block that a reader's copy still shares is copied first, so that copy keeps the unanswered
  // query.
  DnsQueryRecord& query = records_.mutable_at(*position);
  const std::uint64_t elapsed = response_time_ms(response.timestamp - query.timestamp);
  query.response_time_ms = elapsed;
  response.response_time_ms = elapsed;
  return &query;
}

}  // namespace mp

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "modules/dns/dns_record.hpp"
#include "modules/dns/unanswered_queries.hpp"

namespace mp {

// The stored records in arrival order, oldest first, and beside them the index of the queries
// still waiting for their response, which every change keeps in step with the list. Not
// thread-safe: it lives under DnsQueryStore's mutex.
class DnsStoredRecords {
 public:
  DnsStoredRecords() = default;
  // The loaded records as the whole content, their unanswered queries indexed.
  explicit DnsStoredRecords(DnsRecordList records);

  // Readers copy the list (a few pointers): `DnsRecordList copy = store.records;`.
  operator const DnsRecordList&() const { return records_; }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const DnsQueryRecord& operator[](std::size_t i) const { return records_[i]; }
  DnsRecordList::const_iterator begin() const { return records_.begin(); }
  DnsRecordList::const_iterator end() const { return records_.end(); }

  // Adds `record` at the end and drops the oldest records beyond `max_records` (all of them
  // with 0).
  void append(DnsQueryRecord record, std::uint64_t max_records);
  // Adds `record` at the end, without a cap.
  void push_back(DnsQueryRecord record);

  // The newest stored query that `response` answers: the same ID, domain and type, addresses
  // and ports swapped, not yet answered and captured before it. Its response time (the gap in
  // whole milliseconds, at least 1) is written into the query and into `response`; the matched
  // query is returned. Costs the same whatever the store holds.
  const DnsQueryRecord* match_response(DnsQueryRecord& response);

  // How many stored queries wait for their response.
  std::size_t unanswered() const { return unanswered_.waiting(); }

 private:
  DnsRecordList records_;
  UnansweredDnsQueries unanswered_;
};

// The records in arrival order, oldest first, capped at --dns-max-records. Appends and drops at
// the ends stay cheap and nothing is reserved up front, however large the cap. Readers copy
// `records` (a few pointers) under `mutex` and work on the copy after releasing it.
//
// Lock order: `mutex` before HostnameBindings' mutex, never the reverse.
struct DnsQueryStore {
  std::mutex mutex;
  DnsStoredRecords records;
};

// The response time of a gap in nanoseconds: at least 1 ms, the fraction dropped.
std::uint64_t response_time_ms(std::int64_t gap_ns);

}  // namespace mp

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "modules/dns/dns_record.hpp"
#include "utils/keyed_hash.hpp"

namespace mp {

// The stored queries still waiting for their response, found by the fields a response must
// match, so that matching a response costs the same whatever the store holds: a response that
// answers nothing (the costly case, and the one a LAN flood brings) looks at no record at all.
//
// Kept beside a DnsRecordList, in step with it: told of every record appended at its end and of
// every record dropped from its front. Queries that share the matched fields (ID, addresses,
// ports, domain, type) are chained newest first, so the newest unanswered one is found first.
// Not thread-safe: it lives with its list, under the store's lock.
class UnansweredDnsQueries {
 public:
  // The chains are keyed by a hash of what the LAN sends, under the process's secret key, so a
  // device cannot craft exchanges that share one chain and bring back the cost of a scan.
  UnansweredDnsQueries() = default;
  explicit UnansweredDnsQueries(const HashKey& key) : key_(key) {}

  // `record` was appended at the end of the list.
  void appended(const DnsQueryRecord& record);
  // The first record of the list is being dropped.
  void dropping_oldest();

  // The position in `records` of the newest query that `response` answers: the same ID, domain
  // and type, addresses and ports swapped, not yet answered and captured before the response.
  // It leaves the index (the caller sets its response time). None: nothing answers.
  std::optional<std::size_t> take_match(const DnsRecordList& records,
                                        const DnsQueryRecord& response);

  // How many queries wait (for the tests).
  std::size_t waiting() const { return waiting_; }
  // The key under which `query` is indexed (for the tests).
  std::uint64_t query_key(const DnsQueryRecord& query) const;

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  // One per stored record, in list order. A waiting query is chained to the next older and
  // the next newer waiting query with the same key; sequence numbers count every record ever
  // appended, so they stay valid while the list drops its oldest.
  struct Link {
    std::uint64_t key = 0;
    std::uint64_t older = kNone;
    std::uint64_t newer = kNone;
    bool waiting = false;
  };

  Link& at(std::uint64_t sequence) { return links_[sequence - first_]; }
  void unlink(std::uint64_t sequence);

  std::deque<Link> links_;
  std::uint64_t first_ = 0;  // the sequence number of links_.front()
  // Key hash to the newest waiting query with it. Different keys may share a hash: a chain is
  // checked field by field.
  std::unordered_map<std::uint64_t, std::uint64_t> newest_;
  std::size_t waiting_ = 0;
  HashKey key_ = process_hash_key();
};

}  // namespace mp

/*
 * Keeps the index of waiting queries in step with the record list. appended and dropping_oldest
 * mirror the list's growth and trimming, and take_match answers a response from the index. Each
 * record gets a Link at a sequence number equal to first_ plus its position, and waiting queries
 * with the same keyed hash are chained from newer to older, with newest_ holding each chain's
 * head. A response hashes its fields with the client and server sides swapped back, so it lands on
 * its query's chain, which is then checked field by field. Every append and drop must be reported
 * in order, or positions and sequence numbers drift apart.
 */
#include "modules/dns/unanswered_queries.hpp"

#include <string_view>

#include "utils/keyed_hash.hpp"

namespace mp {
namespace {

// The key of an exchange as its query carries it (client side first), hashed under the index's
// secret key: the names and addresses come from the LAN.
std::uint64_t exchange_key(const HashKey& key, std::uint16_t id, std::string_view client_ip,
                           std::string_view server_ip, std::uint16_t client_port,
                           std::uint16_t server_port, std::string_view domain,
                           std::string_view type) {
  // The ID and both ports share one 64-bit word: ID 7, client port 40000 and server port 53 give
  // (7 << 32) | (40000 << 16) | 53. The strings follow in a fixed order.
  return KeyedHasher(key)
      .add((std::uint64_t{id} << 32) | (std::uint64_t{client_port} << 16) | server_port)
      .add(client_ip)
      .add(server_ip)
      .add(domain)
      .add(type)
      .finish();
}

std::uint64_t query_exchange_key(const HashKey& key, const DnsQueryRecord& query) {
  return exchange_key(key, query.transaction_id, query.source_ip, query.destination_ip,
                      query.source_port, query.destination_port, query.domain, query.query_type);
}

// A response travels from server to client, so its destination is the client; swapping the sides
// back gives the key of its query.
std::uint64_t response_exchange_key(const HashKey& key, const DnsQueryRecord& response) {
  return exchange_key(key, response.transaction_id, response.destination_ip, response.source_ip,
                      response.destination_port, response.source_port, response.domain,
                      response.query_type);
}

bool waits_for_response(const DnsQueryRecord& record) {
  return record.is_query && !record.response_time_ms;
}

// Every field is compared because the chains are keyed by a hash. A response captured at the same
// timestamp as the query, or earlier, answers nothing.
bool response_answers(const DnsQueryRecord& response, const DnsQueryRecord& query) {
  return waits_for_response(query) && query.transaction_id == response.transaction_id &&
         query.timestamp < response.timestamp && query.source_port == response.destination_port &&
         query.destination_port == response.source_port &&
         query.source_ip == response.destination_ip && query.destination_ip == response.source_ip &&
         query.domain == response.domain && query.query_type == response.query_type;
}

}  // namespace

std::uint64_t UnansweredDnsQueries::query_key(const DnsQueryRecord& query) const {
  return query_exchange_key(key_, query);
}

void UnansweredDnsQueries::appended(const DnsQueryRecord& record) {
  // This is the new record's sequence number: with first_ at 10 and 3 links kept, the new record
  // is 13.
  const std::uint64_t sequence = first_ + links_.size();
  // Every record gets a Link, waiting or not, so links_ stays position-aligned with the list.
  Link link;
  if (waits_for_response(record)) {
    link.key = query_exchange_key(key_, record);
    link.waiting = true;
    // A new key makes this query the head of a new chain; a known key puts it in front of the old
    // head.
    const auto [newest, added] = newest_.try_emplace(link.key, sequence);
    if (!added) {
      link.older = newest->second;
      at(newest->second).newer = sequence;
      newest->second = sequence;
    }
    ++waiting_;
  }
  links_.push_back(link);
}

void UnansweredDnsQueries::dropping_oldest() {
  if (links_.empty()) return;
  // Unlinked before popping, since `at` measures from first_ and the neighbouring links must still
  // be reachable.
  unlink(first_);
  links_.pop_front();
  ++first_;
}

void UnansweredDnsQueries::unlink(std::uint64_t sequence) {
  Link& link = at(sequence);
  if (!link.waiting) return;
  // Neighbours are joined around the link. When it was the newest, the chain head passes to the
  // next older query, and when it was the only one, the key is removed.
  if (link.older != kNone) at(link.older).newer = link.newer;
  if (link.newer != kNone) {
    at(link.newer).older = link.older;
  } else if (link.older != kNone) {
    newest_[link.key] = link.older;
  } else {
    newest_.erase(link.key);
  }
  // Resetting clears waiting, so unlinking the same record again does nothing.
  link = Link{};
  --waiting_;
}

std::optional<std::size_t> UnansweredDnsQueries::take_match(const DnsRecordList& records,
                                                            const DnsQueryRecord& response) {
  const auto newest = newest_.find(response_exchange_key(key_, response));
  if (newest == newest_.end()) return std::nullopt;
  // The walk goes from newest to oldest, so the newest matching query wins; a query with a
  // colliding hash or other differing fields is passed over.
  for (std::uint64_t sequence = newest->second; sequence != kNone; sequence = at(sequence).older) {
    // Subtracting first_ gives the record's position in `records`, which holds only while the list
    // is kept in step.
    const std::size_t position = static_cast<std::size_t>(sequence - first_);
    if (!response_answers(response, records[position])) continue;
    unlink(sequence);
    return position;
  }
  return std::nullopt;
}

}  // namespace mp

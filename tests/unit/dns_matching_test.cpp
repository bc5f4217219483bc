// Matching a response to its query through the store's index of unanswered queries, held
// against the scan of the whole store it replaced: after every record, the same list (the same
// query answered, with the same response time) and the same records waiting.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modules/dns/dns_store.hpp"
#include "modules/dns/unanswered_queries.hpp"
#include "support/library_hash_collisions.hpp"
#include "support/reference_dns_match.hpp"

namespace mp::test::dns_matching_test {

constexpr std::int64_t kMatchMs = 1'000'000;

struct Exchange {
  std::uint16_t id = 1;
  std::string client = "192.168.1.20";
  std::string server = "192.168.1.1";
  std::uint16_t client_port = 50000;
  std::uint16_t server_port = 53;
  std::string domain = "example.com.";
  std::string type = "A";
};

DnsQueryRecord query(std::int64_t at_ms, const Exchange& e = {}) {
  DnsQueryRecord r;
  r.timestamp = at_ms * kMatchMs;
  r.transaction_id = e.id;
  r.source_ip = e.client;
  r.destination_ip = e.server;
  r.source_port = e.client_port;
  r.destination_port = e.server_port;
  r.domain = e.domain;
  r.query_type = e.type;
  return r;
}

DnsQueryRecord response(std::int64_t at_ms, const Exchange& e = {}) {
  DnsQueryRecord r = query(at_ms, e);
  std::swap(r.source_ip, r.destination_ip);
  std::swap(r.source_port, r.destination_port);
  r.is_query = false;
  r.response_code = "Success";
  return r;
}

// The store and the scan side by side.
struct Pair {
  DnsStoredRecords store;
  DnsRecordList scanned;

  Pair() = default;
  explicit Pair(const std::vector<DnsQueryRecord>& loaded) {
    for (const auto& r : loaded) scanned.push_back(r);
    store = DnsStoredRecords(scanned);
  }

  // One record through both; false (with the reason) where they part.
  ::testing::AssertionResult take(DnsQueryRecord record, std::uint64_t cap) {
    DnsQueryRecord by_index = record;
    DnsQueryRecord by_scan = record;
    bool index_matched = false;
    bool scan_matched = false;
    if (!record.is_query) {
      index_matched = store.match_response(by_index) != nullptr;
      scan_matched = reference_match_dns_response(scanned, by_scan).has_value();
    }
    if (index_matched != scan_matched || by_index != by_scan) {
      return ::testing::AssertionFailure()
             << "response " << record.timestamp / kMatchMs << " ms: index "
             << (index_matched ? "matched" : "found nothing") << ", scan "
             << (scan_matched ? "matched" : "found nothing");
    }
    store.append(std::move(by_index), cap);
    reference_append_dns_record(scanned, std::move(by_scan), cap);
    if (!(static_cast<const DnsRecordList&>(store) == scanned)) {
      return ::testing::AssertionFailure()
             << "the lists differ after the record at " << record.timestamp / kMatchMs << " ms";
    }
    std::size_t waiting = 0;
    for (const auto& r : scanned) waiting += r.is_query && !r.response_time_ms ? 1 : 0;
    if (store.unanswered() != waiting) {
      return ::testing::AssertionFailure() << "the index holds " << store.unanswered()
                                           << " waiting queries, the list " << waiting;
    }
    return ::testing::AssertionSuccess();
  }

  // The response time each stored record carries, oldest first (0: none).
  std::vector<std::uint64_t> times() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : scanned) out.push_back(r.response_time_ms.value_or(0));
    return out;
  }
};

Exchange with(std::function<void(Exchange&)> change) {
  Exchange e;
  change(e);
  return e;
}

TEST(DnsResponseMatching, TheIndexMatchesWhatTheScanMatched) {
  DnsQueryRecord answered = query(1);
  answered.response_time_ms = 4;
  struct Row {
    std::string name;
    std::vector<DnsQueryRecord> loaded;
    std::vector<DnsQueryRecord> records;
    std::uint64_t cap;
    std::vector<std::uint64_t> times;  // the response time of each record left, oldest first
  };
  const std::vector<Row> rows = {
      {"the newest of two identical queries, then the older, then none",
       {},
       {query(10), query(20), response(23), response(37), response(40)},
       100,
       {27, 3, 3, 27, 0}},
      {"a query captured after the response is passed over",
       {},
       {query(10), query(30), response(20)},
       100,
       {10, 0, 10}},
      {"a query captured at the response's own time is passed over",
       {},
       {query(10), query(20), response(20)},
       100,
       {10, 0, 10}},
      {"under a millisecond reads as one",
       {},
       {query(10),
        [] {
          auto r = response(10);
          r.timestamp += 300'000;
          return r;
        }()},
       100,
       {1, 1}},
      {"each matched field differing once",
       {},
       {query(1, with([](Exchange& e) { e.id = 2; })),
        query(2, with([](Exchange& e) { e.client = "192.168.1.21"; })),
        query(3, with([](Exchange& e) { e.server = "192.168.1.2"; })),
        query(4, with([](Exchange& e) { e.client_port = 50001; })),
        query(5, with([](Exchange& e) { e.server_port = 5353; })),
        query(6, with([](Exchange& e) { e.domain = "example.org."; })),
        query(7, with([](Exchange& e) { e.type = "AAAA"; })), response(8)},
       100,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"a query sent to itself is answered by a response that mirrors it",
       {},
       {query(1, with([](Exchange& e) {
                e.server = e.client;
                e.server_port = e.client_port;
              })),
        response(2, with([](Exchange& e) {
                   e.server = e.client;
                   e.server_port = e.client_port;
                 }))},
       100,
       {1, 1}},
      {"loaded queries wait for their response unless answered",
       {answered, query(2), response(1)},
       {response(9)},
       100,
       {4, 7, 0, 7}},
      {"the cap drops the oldest waiting queries first",
       {},
       {query(1), query(2), query(3), query(4), query(5), response(10), response(11), response(12)},
       4,
       {5, 5, 7, 0}},
      {"with a cap of one, a response answers the query it then replaces",
       {},
       {query(1), response(5), response(6)},
       1,
       {0}},
      {"with a cap of zero nothing waits and nothing matches", {}, {query(1), response(5)}, 0, {}},
      {"responses and other exchanges in between",
       {},
       {query(1), query(2, with([](Exchange& e) { e.id = 9; })), response(3),
        response(4, with([](Exchange& e) { e.id = 9; })), query(5),
        response(6, with([](Exchange& e) { e.domain = "other."; })), response(9)},
       100,
       {2, 2, 2, 2, 4, 0, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair pair(row.loaded);
    for (const auto& record : row.records) ASSERT_TRUE(pair.take(record, row.cap));
    EXPECT_EQ(pair.times(), row.times);
  }
}

// Random exchanges over a handful of IDs, addresses, ports, names and types, some responses
// out of capture order, at caps from none to more than the run holds.
TEST(DnsResponseMatching, SeededRunsAgreeWithTheScan) {
  const std::vector<std::string> clients = {"192.168.1.20", "192.168.1.21", "fd00::20"};
  const std::vector<std::string> domains = {"a.example.", "b.example."};
  const std::vector<std::string> types = {"A", "AAAA"};
  for (std::uint64_t cap : {0, 1, 2, 7, 64, 100'000}) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
      SCOPED_TRACE("cap " + std::to_string(cap) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      const auto pick = [&](std::size_t n) {
        return static_cast<std::size_t>(
            std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
      };
      const auto exchange = [&] {
        Exchange e;
        e.id = static_cast<std::uint16_t>(pick(3));
        e.client = clients[pick(clients.size())];
        e.client_port = static_cast<std::uint16_t>(50000 + pick(2));
        e.domain = domains[pick(domains.size())];
        e.type = types[pick(types.size())];
        return e;
      };
      std::vector<DnsQueryRecord> loaded;
      for (int i = 0; i < 20; ++i) {
        auto r = pick(3) == 0 ? response(i, exchange()) : query(i, exchange());
        if (r.is_query && pick(4) == 0) r.response_time_ms = 1 + pick(9);
        loaded.push_back(std::move(r));
      }
      Pair pair(loaded);
      std::int64_t now = 100;
      for (int step = 0; step < 3000; ++step) {
        now += static_cast<std::int64_t>(pick(3));
        // Now and then a record arrives with an earlier capture time (another CPU's ring).
        const std::int64_t at = pick(10) == 0 ? now - static_cast<std::int64_t>(pick(20)) : now;
        auto record = pick(2) == 0 ? query(at, exchange()) : response(at, exchange());
        ASSERT_TRUE(pair.take(std::move(record), cap)) << "step " << step;
      }
    }
  }
}

// Every waiting query that leaves, answered or dropped at the cap, leaves the index too.
TEST(DnsResponseMatching, TheIndexEmptiesWithTheStore) {
  DnsStoredRecords store;
  for (int i = 0; i < 1000; ++i) {
    store.append(query(i, with([&](Exchange& e) { e.id = static_cast<std::uint16_t>(i % 7); })),
                 500);
  }
  EXPECT_EQ(store.unanswered(), 500u);
  for (int i = 0; i < 1000; ++i) store.append(response(2000 + i), 500);
  EXPECT_EQ(store.unanswered(), 0u);
  EXPECT_EQ(store.size(), 500u);
}

// A LAN device that knows the daemon can send queries whose names share the library's string
// hash; the index must still give each exchange a key of its own, or every response would walk
// one chain of all of them.
TEST(DnsResponseMatching, NamesOfOneLibraryHashTakeKeysOfTheirOwn) {
  const auto names = names_of_one_library_hash();
  ASSERT_EQ(names.size(), 64u);
  std::set<std::size_t> library_hashes;
  for (const auto& name : names) library_hashes.insert(std::hash<std::string_view>{}(name));
  // The names are built for this toolchain's string hash; if they no longer share it, the test
  // would show nothing.
  ASSERT_EQ(library_hashes.size(), 1u) << "the names do not share the library's string hash";
  const UnansweredDnsQueries index;
  std::set<std::uint64_t> keys;
  for (const auto& name : names) {
    keys.insert(index.query_key(query(0, with([&](Exchange& e) { e.domain = name; }))));
  }
  EXPECT_EQ(keys.size(), names.size());
}

// The index hashes under its key, the process's own unless a test gives one.
TEST(DnsResponseMatching, TheIndexKeysDependOnTheProcesssSecret) {
  const DnsQueryRecord asked = query(0);
  EXPECT_EQ(UnansweredDnsQueries().query_key(asked),
            UnansweredDnsQueries(process_hash_key()).query_key(asked));
  EXPECT_NE(UnansweredDnsQueries(HashKey{1, 2}).query_key(asked),
            UnansweredDnsQueries(HashKey{3, 4}).query_key(asked));
}

}  // namespace mp::test::dns_matching_test

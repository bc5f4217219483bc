#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/dns/dns_record.hpp"

namespace mp::test::dns_record_list_test {

constexpr std::size_t kBlock = DnsRecordList::kBlockRecords;

DnsQueryRecord numbered(std::uint16_t id) {
  DnsQueryRecord r;
  r.timestamp = id;
  r.transaction_id = id;
  r.domain = "n" + std::to_string(id) + ".";
  return r;
}

std::vector<std::uint16_t> ids(const DnsRecordList& list) {
  std::vector<std::uint16_t> out;
  for (const auto& r : list) out.push_back(r.transaction_id);
  return out;
}

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (auto id = first; id <= last; ++id) out.push_back(id);
  return out;
}

// A copy taken under the store's lock is what the reader works on after the lock is gone: no
// later append, drop or answered query of the store may show through it, across block edges.
TEST(DnsRecordList, ACopyNeverSeesLaterChanges) {
  struct Case {
    std::string name;
    std::uint16_t before;  // records in the list when the copy is taken
  };
  const std::vector<Case> cases = {
      {"empty", 0},
      {"part of a block", 5},
      {"a block exactly", static_cast<std::uint16_t>(kBlock)},
      {"more than two blocks", static_cast<std::uint16_t>(2 * kBlock + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DnsRecordList list;
    for (std::uint16_t id = 1; id <= c.before; ++id) list.push_back(numbered(id));
    const DnsRecordList copy = list;

    for (std::uint16_t id = c.before + 1; id <= c.before + kBlock + 1; ++id) {
      list.push_back(numbered(id));
      list.pop_front();
    }
    if (!list.empty()) list.mutable_at(0).response_time_ms = 7;
    if (list.size() > 1) list.mutable_at(list.size() - 1).response_time_ms = 9;

    EXPECT_EQ(ids(copy), range(1, c.before));
    for (const auto& r : copy) EXPECT_FALSE(r.response_time_ms) << r.transaction_id;
    const auto last = static_cast<std::uint16_t>(c.before + kBlock + 1);
    EXPECT_EQ(ids(list), range(static_cast<std::uint16_t>(last - c.before + 1), last));
    if (c.before > 1) {
      EXPECT_EQ(list.front().response_time_ms, 7u);
      EXPECT_EQ(list.back().response_time_ms, 9u);
      EXPECT_EQ(list.end() - list.begin(), static_cast<std::ptrdiff_t>(c.before));
    }
  }
}

}  // namespace mp::test::dns_record_list_test

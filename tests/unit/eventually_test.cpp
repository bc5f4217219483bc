#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace mp {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, AsksUntilTheConditionHoldsOrTheLimitPasses) {
  struct Row {
    const char* name;
    int holds_on_ask;  // 0: never
    std::chrono::milliseconds limit;
    bool result;
  };
  const Row rows[] = {
      {"holds at once", 1, 10s, true},
      {"holds on the fifth ask", 5, 10s, true},
      {"never holds", 0, 20ms, false},
      // The last ask comes after the limit, so a late pause cannot hide a condition that holds.
      {"a zero limit still asks once", 1, 0ms, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int asks = 0;
    EXPECT_EQ(test::eventually([&] { return ++asks == row.holds_on_ask; }, row.limit), row.result);
    if (row.result) {
      EXPECT_EQ(asks, row.holds_on_ask);
    }
  }
}

}  // namespace
}  // namespace mp

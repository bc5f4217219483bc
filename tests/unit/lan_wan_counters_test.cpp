/*
 * Checks that LanWanCounters totals stop at kU64Max instead of wrapping. It also checks that
 * saturating_add and saturating_sub work field by field, clamping at the maximum and at zero.
 */
#include "utils/lan_wan_counters.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(LanWanCounters, TotalsSaturateInsteadOfWrapping) {
  struct Row {
    const char* name;
    LanWanCounters counters;
    std::uint64_t total_rx;
    std::uint64_t total_tx;
    std::uint64_t wan_total;
  };
  // Totals add per direction: total_rx is lan_rx + wan_rx, total_tx is lan_tx + wan_tx, and
  // wan_total is wan_rx + wan_tx. In the last row kU64Max - 1 + 2 would wrap to 1, so wan_total
  // holds at kU64Max.
  const Row rows[] = {
      {"plain sums", {.lan_rx = 1, .lan_tx = 2, .wan_rx = 30, .wan_tx = 40}, 31, 42, 70},
      {"received side at the maximum", {.lan_rx = kU64Max - 5, .wan_rx = 6}, kU64Max, 0, 6},
      {"sent side past the maximum", {.lan_tx = kU64Max, .wan_tx = kU64Max}, 0, kU64Max, kU64Max},
      {"wan total past the maximum", {.wan_rx = kU64Max - 1, .wan_tx = 2}, kU64Max - 1, 2, kU64Max},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.counters.total_rx(), row.total_rx);
    EXPECT_EQ(row.counters.total_tx(), row.total_tx);
    EXPECT_EQ(row.counters.wan_total(), row.wan_total);
  }
}

TEST(LanWanCounters, DirectionsAddAndSubtractApart) {
  const LanWanCounters a{.lan_rx = 10, .lan_tx = 20, .wan_rx = kU64Max - 1, .wan_tx = 5};
  const LanWanCounters b{.lan_rx = 1, .lan_tx = 30, .wan_rx = 7, .wan_tx = 5};
  EXPECT_EQ(saturating_add(a, b),
            (LanWanCounters{.lan_rx = 11, .lan_tx = 50, .wan_rx = kU64Max, .wan_tx = 10}));
  // lan_tx 20 - 30 and wan_tx 5 - 5 both give 0, while wan_rx is kU64Max - 1 - 7 = kU64Max - 8.
  EXPECT_EQ(saturating_sub(a, b),
            (LanWanCounters{.lan_rx = 9, .lan_tx = 0, .wan_rx = kU64Max - 8, .wan_tx = 0}));
}

}  // namespace
}  // namespace mp

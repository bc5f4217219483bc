/*
 * Checks format_bytes at each unit boundary: counts below 1024 print as whole bytes, larger ones
 * with two decimals in KB, MB or GB, and GB is the top unit.
 */
#include "utils/format_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace mp {
namespace {

TEST(FormatBytes, PicksTheUnitAtEachBoundary) {
  struct Row {
    const char* name;
    std::uint64_t bytes;
    const char* expected;
  };
  const Row rows[] = {
      {"zero", 0, "0 B"},
      {"largest plain count", 1023, "1023 B"},
      {"one KB", 1024, "1.00 KB"},
      {"one and a half KB", 1536, "1.50 KB"},
      {"just below one MB", 1048575, "1024.00 KB"},
      {"one MB", 1048576, "1.00 MB"},
      {"one GB", 1073741824, "1.00 GB"},
      {"no unit above GB", UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_bytes(row.bytes), row.expected);
  }
}

}  // namespace
}  // namespace mp

/*
 * Checks boot-time parsing against a table of /proc/stat texts, then reads the real boot time of
 * this machine. Each passing row expects the btime seconds as nanoseconds, so "btime +42" gives
 * 42,000,000,000; every failing row expects one shared error message.
 */
#include "utils/boot_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mp {
namespace {

TEST(BootTime, ReadsTheFirstUsableBtimeLine) {
  // Rows that expect the error carry 0, a value no passing row uses.
  constexpr std::uint64_t kNoValue = 0;
  struct Row {
    const char* name;
    std::string stat;
    std::uint64_t expected;  // kNoValue: the error
  };
  // The overflow row's seconds, times 1e9, exceed std::uint64_t, so parsing must fail rather than
  // wrap.
  const Row rows[] = {
      {"plain line", "cpu 1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000000ull * 1000000000},
      {"plus sign", "btime +42\n", 42ull * 1000000000},
      {"bad line skipped for a later one", "btime x\nbtime 7\n", 7ull * 1000000000},
      {"indented line ignored", " btime 7\n", kNoValue},
      {"no value", "btime \n", kNoValue},
      {"overflowing nanoseconds", "btime 18446744073709551615\n", kNoValue},
      {"no btime line", "cpu 1 2 3\n", kNoValue},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto boot = parse_boot_time(row.stat);
    if (row.expected == kNoValue) {
      ASSERT_FALSE(boot);
      EXPECT_EQ(boot.error().message(), "Failed to get boot time from /proc/stat");
    } else {
      ASSERT_TRUE(boot) << boot.error().message();
      EXPECT_EQ(*boot, row.expected);
    }
  }
}

TEST(BootTime, ThisMachineBootedInThePast) {
  const auto boot = get_boot_time();
  ASSERT_TRUE(boot) << boot.error().message();
  // Nanoseconds since the epoch, the same unit the boot time is given in.
  const auto now_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_GT(*boot, 0u);
  EXPECT_LT(*boot, now_ns);
}

}  // namespace
}  // namespace mp

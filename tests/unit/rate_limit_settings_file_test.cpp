/*
 * Checks that rate-limit settings serialize to three lines: the enabled flag, the receive and
 * transmit limits, and the MACs. The MACs are written as lowercase colon-separated hex, sorted as
 * text and joined by commas. Saving writes exactly those bytes as the only file under the data
 * directory. When the data-directory path is already a regular file, saving reports an error and
 * leaves that file's contents as they were.
 */
#include "modules/traffic/files/rate_limit_settings_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mp {
namespace {

TEST(RateLimitSettingsFile, WritesThreeLinesWithSortedWhitelist) {
  struct Row {
    const char* name;
    RateLimitSettings settings;
    std::string bytes;
  };
  // The second row lists its MACs out of order so the expected text proves the sort; the third
  // uses the largest 64-bit value to show a limit is printed in full.
  const Row rows[] = {
      {"empty settings", RateLimitSettings{}, "false\n0 0\n\n"},
      {"enabled with two MACs, sorted as text",
       RateLimitSettings{
           .enabled = true,
           .default_wan_rx_rate_limit = 1000,
           .default_wan_tx_rate_limit = 2000,
           .macs = {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}},
       "true\n1000 2000\n00:11:22:33:44:55,aa:bb:cc:dd:ee:ff\n"},
      {"largest limits, one MAC",
       RateLimitSettings{.enabled = false,
                         .default_wan_rx_rate_limit = 18446744073709551615ull,
                         .default_wan_tx_rate_limit = 0,
                         .macs = {{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}}},
       "false\n18446744073709551615 0\n0a:0b:0c:0d:0e:0f\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_rate_limit_settings(row.settings), row.bytes);
    test::TempDir dir;
    // "fresh" does not exist yet, so a save that passes must also create the directory.
    const auto data_dir = dir.path() / "fresh";
    ASSERT_TRUE(save_rate_limit_settings(data_dir, row.settings).has_value());
    EXPECT_EQ(test::read_file(data_dir / "rate_limit_policy.txt"), row.bytes);
    // A single entry shows the save leaves no temporary or extra file beside the policy file.
    EXPECT_EQ(test::list_directory(data_dir), std::vector<std::string>{"rate_limit_policy.txt"});
  }
}

TEST(RateLimitSettingsFile, UnusableDataDirectoryIsAnError) {
  test::TempDir dir;
  test::write_file(dir.path() / "occupied", "a file where the directory should be");
  const auto saved = save_rate_limit_settings(dir.path() / "occupied", RateLimitSettings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(test::read_file(dir.path() / "occupied"), "a file where the directory should be");
}

}  // namespace
}  // namespace mp

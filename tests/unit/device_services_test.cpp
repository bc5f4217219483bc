/*
 * Checks two helpers that read the traffic section of Config. event_url_of trims white space
 * around the event URL and gives nothing when nothing is left. neighbor_flush_enabled is true only
 * when both the traffic module and its flush flag are on. Each test runs a table of rows, and
 * SCOPED_TRACE names the failing row.
 */
#include "device/device_services.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(EventUrlOf, TrimmedOrNone) {
  struct Row {
    const char* name;
    const char* option;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"unset", "", std::nullopt},
      {"white space only", " \t\n ", std::nullopt},
      {"surrounding white space goes", "  http://h/e?k=v\t", "http://h/e?k=v"},
      {"as given", "https://h/e", "https://h/e"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Config for each row, so an option set by one row cannot carry into the next.
    Config options;
    options.traffic.traffic_event_url = row.option;
    EXPECT_EQ(event_url_of(options), row.expected);
  }
}

TEST(NeighborFlushEnabled, NeedsTheTrafficModuleAndTheFlag) {
  struct Row {
    const char* name;
    bool traffic;
    bool flush;
    bool expected;
  };
  const Row rows[] = {
      {"both", true, true, true},
      {"traffic without the flag", true, false, false},
      {"the flag without traffic", false, true, false},
      {"neither", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Config options;
    options.traffic.enable_traffic = row.traffic;
    options.traffic.traffic_neighbor_flush_enable = row.flush;
    EXPECT_EQ(neighbor_flush_enabled(options), row.expected);
  }
}

}  // namespace
}  // namespace mp

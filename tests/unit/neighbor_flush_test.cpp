#include "device/neighbor_flush.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace mp {
namespace {

TEST(FlushNeighborTables, BothFamiliesAlwaysTriedAndFailuresWarned) {
  struct Row {
    const char* name;
    bool v4_ok;
    bool v6_ok;
    std::vector<std::string> lines;
  };
  const std::string flushed =
      "[DEBUG marrowtide_pellmoray::command] Neighbor table flushed for br-lan";
  const Row rows[] = {
      {"both succeed", true, true, {flushed}},
      {"IPv4 fails, IPv6 still runs",
       false,
       true,
       {"[WARN  marrowtide_pellmoray::command] ip -4 neigh flush dev br-lan failed", flushed}},
      {"both fail",
       false,
       false,
       {"[WARN  marrowtide_pellmoray::command] ip -4 neigh flush dev br-lan failed",
        "[WARN  marrowtide_pellmoray::command] ip -6 neigh flush dev br-lan failed", flushed}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<std::string>> calls;
    SystemAccess system{[&](const std::vector<std::string>& argv) {
                          calls.push_back(argv);
                          CommandOutput out;
                          const bool ok = argv[1] == "-4" ? row.v4_ok : row.v6_ok;
                          // A failure is either a tool that will not start or a non-zero exit.
                          out.started = ok || argv[1] == "-4";
                          out.exit_code = ok ? 0 : 2;
                          return out;
                        },
                        "/nonexistent"};
    test::LogCapture capture(spdlog::level::debug);
    flush_neighbor_tables("br-lan", system);
    EXPECT_EQ(capture.lines(), row.lines);
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"ip", "-4", "neigh", "flush", "dev", "br-lan"},
                         {"ip", "-6", "neigh", "flush", "dev", "br-lan"}}));
  }
}

}  // namespace
}  // namespace mp

#include "device/neighbor_flush.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/eventually.hpp"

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

// The task's flushes counted through the command seam, on a runtime the test drives.
struct FlushTaskRun {
  asio::io_context runtime;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(1);
  std::shared_ptr<ShutdownNotifier> notifier =
      std::make_shared<ShutdownNotifier>(runtime.get_executor());
  std::shared_ptr<std::atomic<int>> flushes = std::make_shared<std::atomic<int>>(0);

  explicit FlushTaskRun(std::uint32_t period_seconds) {
    SystemAccess system{[flushes = flushes](const std::vector<std::string>& argv) {
                          if (argv[1] == "-4") ++*flushes;
                          CommandOutput out;
                          out.started = true;
                          return out;
                        },
                        "/nonexistent"};
    asio::co_spawn(runtime,
                   run_neighbor_flush_task("br-lan", period_seconds, notifier, pool, system),
                   asio::detached);
  }
  void stop() {
    notifier->notify();
    runtime.run();
    pool->drain();
  }
};

// The first flush comes one full period after the start, never at once: a start or a restart
// must not empty the tables the device task is about to read.
TEST(NeighborFlushTask, FirstFlushOnePeriodAfterTheStart) {
  {
    FlushTaskRun run(3600);
    // Long enough for a flush taken at once to have run on its lane.
    run.runtime.run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(run.flushes->load(), 0);
    run.stop();
    EXPECT_EQ(run.flushes->load(), 0);
  }
  {
    // The same seam sees the flushes that are due.
    FlushTaskRun run(1);
    EXPECT_TRUE(test::eventually([&] {
      run.runtime.run_for(std::chrono::milliseconds(100));
      return run.flushes->load() >= 2;
    }));
    run.stop();
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests start_module_task, the coroutine that runs one module's loop from its context until a
 * ShutdownNotifier fires. run_until_stopped spawns it on a two-thread pool, waits for the first
 * logged line, then notifies. It collects the captured log only after the pool has joined. One
 * test shows a context of the wrong kind fails at start with a single error line and writes
 * nothing. The other shows the traffic loop's stop path always saves the quota file and flushes
 * rings only when storage is enabled.
 */
#include "modules/module_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes nullptr as the fourth argument. With that, each cycle logs that eBPF programs are not
// initialized and is skipped, and the tests wait for that line.
TrafficContext traffic_context(const fs::path& data_dir, bool storage) {
  Config options;
  options.common.data_dir = data_dir.string();
  options.traffic.enable_traffic = true;
  options.traffic.traffic_enable_storage = storage;
  auto bindings = std::make_shared<HostnameBindings>();
  return make_traffic_context(options, bindings,
                              new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false),
                              nullptr, std::make_shared<SystemClock>());
}

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs one module task until its first cycle has logged, then stops it; returns the lines.
std::vector<std::string> run_until_stopped(ModuleKind kind, ModuleContext context) {
  // Debug level is needed, because the shutdown and flush lines the tests look for are logged at
  // debug.
  test::LogCapture logs(spdlog::level::debug);
  asio::thread_pool pool(2);
  ShutdownNotifier shutdown(pool.get_executor());
  auto task =
      asio::co_spawn(pool, start_module_task(kind, std::move(context), shutdown), asio::use_future);
  // The first tick comes at once; wait (bounded) for its line before asking for the stop.
  for (int i = 0; i < 500 && logs.lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  shutdown.notify();
  // The wait is bounded, so a task that ignores the stop fails the test rather than blocking it.
  // pool.join then waits for any work still queued.
  EXPECT_EQ(task.wait_for(30s), std::future_status::ready);
  pool.join();
  return logs.lines();
}

TEST(ModuleTask, AContextOfAnotherKindRunsNoLoop) {
  test::TempDir data;
  const auto lines = run_until_stopped(ModuleKind::connection, traffic_context(data.path(), false));
  // The module kind is connection but the context is traffic, so start-up must refuse it: the only
  // line logged is the mismatch error.
  EXPECT_EQ(lines, std::vector<std::string>{"[ERROR marrowtide_pellmoray::monitor] Module start "
                                            "error: Module context type mismatch"});
  // The mismatch is caught before any loop runs, so no quota file appears in the data directory.
  EXPECT_FALSE(fs::exists(data.path() / "traffic_quotas.json"));
}

TEST(ModuleTask, TrafficStopFlushesWithStorageAndAlwaysSavesQuotas) {
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage on" : "storage off");
    test::TempDir data;
    const auto lines =
        run_until_stopped(ModuleKind::traffic, traffic_context(data.path(), storage));
    EXPECT_TRUE(has_line(lines,
                         "[ERROR marrowtide_pellmoray::monitor::traffic] eBPF programs not "
                         "initialized, skipping this monitoring cycle"));
    EXPECT_TRUE(has_line(lines,
                         "[DEBUG marrowtide_pellmoray::monitor::traffic] Traffic monitoring "
                         "module received shutdown signal, stopping..."));
    // Compared with the storage flag: the flush line must appear exactly when storage is on.
    EXPECT_EQ(has_line(lines,
                       "[DEBUG marrowtide_pellmoray::monitor::traffic] Flushing all dirty rings "
                       "before shutdown..."),
              storage);
    // The quota file exists after the stop whether storage is on or off.
    EXPECT_TRUE(fs::exists(data.path() / "traffic_quotas.json"));
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests spawn_module_tasks and join_in_order. The first starts one task per module on an executor;
 * the second, after a shared ShutdownNotifier fires, waits for the tasks in list order.
 * run_then_stop follows the start-up and shutdown sequence: spawn, add each task to a TaskList,
 * wait until a condition holds, notify, then join on the runtime. RecordingModule writes each step
 * into a journal guarded by a shared mutex, so a test can see which modules ran, which finished
 * their stop work, and that the join came last. Its Ending picks one of three ends: a clean stop,
 * a failed result before waiting, or an exception after the stop.
 */
#include "modules/module_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/traffic_module.hpp"
#include "runtime/task_handle.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_line(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each module gets its own context and bindings but the caller's lanes, so the caller can drain
// those lanes after the run.
std::shared_ptr<TrafficModule> traffic_module(const fs::path& data_dir, bool storage,
                                              std::shared_ptr<BlockingLanes> lanes) {
  Config options;
  options.common.data_dir = data_dir.string();
  options.traffic.enable_traffic = true;
  options.traffic.traffic_enable_storage = storage;
  auto bindings = std::make_shared<HostnameBindings>();
  auto clock = std::make_shared<SystemClock>();
  auto context = std::make_shared<TrafficContext>(make_traffic_context(
      options, bindings, new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false), nullptr,
      clock));
  return std::make_shared<TrafficModule>(std::move(context), std::move(lanes), clock);
}

// Runs the modules' tasks as start-up spawns them until `started` holds, then stops them and
// joins them in order as the main task does.
void run_then_stop(const ModuleList& modules, const std::function<bool()>& started) {
  asio::thread_pool runtime(2);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  TaskList tasks;
  // Tasks go into the list in the order spawn_module_tasks returns them, and join_in_order follows
  // that order.
  for (auto& task : spawn_module_tasks(runtime.get_executor(), modules, notifier)) {
    tasks.add(std::move(task));
  }
  // eventually polls the condition for a bounded time. The notify is sent whether or not the
  // condition turned true.
  EXPECT_TRUE(test::eventually(started));
  notifier->notify();
  // The join runs as a coroutine on the same runtime. Its future is waited on with a bound, so a
  // stuck task fails the test instead of hanging it.
  auto joined = asio::co_spawn(runtime, join_in_order(tasks), asio::use_future);
  EXPECT_EQ(joined.wait_for(30s), std::future_status::ready);
  runtime.join();
}

TEST(ModuleTasks, TrafficStopFlushesWithStorageAndAlwaysSavesQuotas) {
  for (bool storage : {false, true}) {
    SCOPED_TRACE(storage ? "storage on" : "storage off");
    test::TempDir data;
    test::LogCapture logs(spdlog::level::debug);
    auto lanes = std::make_shared<BlockingLanes>(1);
    // The first tick comes at once; the stop is asked for once its cycle has logged.
    run_then_stop({traffic_module(data.path(), storage, lanes)},
                  [&] { return !logs.lines().empty(); });
    lanes->drain();
    const auto lines = logs.lines();
    EXPECT_TRUE(has_line(lines,
                         "[ERROR marrowtide_pellmoray::monitor::traffic] eBPF programs not "
                         "initialized, skipping this monitoring cycle"));
    EXPECT_TRUE(has_line(lines,
                         "[DEBUG marrowtide_pellmoray::monitor::traffic] Traffic monitoring "
                         "module received shutdown signal, stopping..."));
    EXPECT_EQ(has_line(lines,
                       "[DEBUG marrowtide_pellmoray::monitor::traffic] Flushing all dirty rings "
                       "before shutdown..."),
              storage);
    EXPECT_TRUE(fs::exists(data.path() / "traffic_quotas.json"));
  }
}

// A module that records its way through the interface.
class RecordingModule final : public Module {
 public:
  // after_stop_work waits for the stop and then records it. start_error returns a failed Result
  // without waiting. fault throws after the stop, so its stop work is never recorded.
  enum class Ending { after_stop_work, start_error, fault };

  // Holds references to the journal and the mutex, so both must outlive the module and every task
  // running it.
  RecordingModule(std::string name, Ending ending, std::vector<std::string>& journal,
                  std::mutex& mutex)
      : name_(std::move(name)), ending_(ending), journal_(journal), mutex_(mutex) {}

  std::string_view name() const override { return name_; }
  Result<void> initialize() override { return {}; }
  RouteGroup routes() const override { return {}; }

  asio::awaitable<Result<void>> run(const ShutdownNotifier& stop) override {
    record("running");
    // Returns before waiting on the stop, so this module's task has already ended by the time the
    // notify is sent.
    if (ending_ == Ending::start_error) co_return fail("no reader for " + name_);
    co_await stop.wait();
    // Throws after waking, so the task ends with an exception rather than a Result, and "stop work
    // done" is never written for it.
    if (ending_ == Ending::fault) throw std::runtime_error(name_ + " broke while stopping");
    record("stop work done");
    co_return Result<void>{};
  }

  // Reads the journal under the same mutex that record uses, because the tasks write to it from
  // pool threads.
  bool running() const {
    std::lock_guard lock(mutex_);
    return std::count(journal_.begin(), journal_.end(), name_ + " running") > 0;
  }

 private:
  void record(const std::string& what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(name_ + " " + what);
  }

  std::string name_;
  Ending ending_;
  std::vector<std::string>& journal_;
  std::mutex& mutex_;
};

TEST(ModuleTasks, EveryModuleRunsInATaskOfItsOwnAndIsJoinedAfterItsStopWork) {
  std::vector<std::string> journal;
  std::mutex mutex;
  using Ending = RecordingModule::Ending;
  auto first = std::make_shared<RecordingModule>("first", Ending::after_stop_work, journal, mutex);
  auto broken = std::make_shared<RecordingModule>("broken", Ending::fault, journal, mutex);
  auto refused = std::make_shared<RecordingModule>("refused", Ending::start_error, journal, mutex);
  auto last = std::make_shared<RecordingModule>("last", Ending::after_stop_work, journal, mutex);
  const ModuleList modules{first, broken, refused, last};

  asio::thread_pool runtime(2);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  test::LogCapture logs;
  TaskList tasks;
  for (auto& task : spawn_module_tasks(runtime.get_executor(), modules, notifier)) {
    tasks.add(std::move(task));
  }
  std::vector<std::string> names;
  for (const auto& task : tasks.handles) names.push_back(task.name());
  // Each task is named after its module with " module" appended, and the handles keep list order.
  EXPECT_EQ(names, (std::vector<std::string>{"first module", "broken module", "refused module",
                                             "last module"}));

  // Waits until each module that goes on to wait for the stop has recorded "running".
  EXPECT_TRUE(
      test::eventually([&] { return first->running() && broken->running() && last->running(); }));
  notifier->notify();
  auto joined = asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        co_await join_in_order(tasks);
        std::lock_guard lock(mutex);
        // Appended under the mutex only after join_in_order returns, so "joined" being last in the
        // journal shows the join waited for every stop work.
        journal.push_back("joined");
      },
      asio::use_future);
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  runtime.join();

  // The stop reaches every loop; the join returns only after each one's stop work, and a task
  // that failed is reported without holding up the joins after it.
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), "joined");
  EXPECT_TRUE(has_line(journal, "first stop work done"));
  EXPECT_TRUE(has_line(journal, "last stop work done"));
  // broken threw before recording, yet last, which comes after it in the list, still finished its
  // stop work and was joined.
  EXPECT_FALSE(has_line(journal, "broken stop work done"));
  const auto lines = logs.lines();
  // The early failed Result is logged as a start error on the monitor logger, and the exception as
  // a task error on the command logger; each carries the module's own text.
  EXPECT_TRUE(has_line(lines,
                       "[ERROR marrowtide_pellmoray::monitor] Module start error: no reader for "
                       "refused"));
  EXPECT_TRUE(has_line(lines,
                       "[ERROR marrowtide_pellmoray::command] Module task error: broken broke "
                       "while stopping"));
}

}  // namespace
}  // namespace mp

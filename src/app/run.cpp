#include "app/run.hpp"

#include <functional>
#include <memory>

#include <asio/this_coro.hpp>

#include "app/install_logger.hpp"
#include "app/run_modules.hpp"
#include "config/validate.hpp"
#include "engine_guard/conflict.hpp"
#include "engine_guard/lease.hpp"
#include "runtime/blocking_lanes.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/signal_task.hpp"
#include "runtime/task_handle.hpp"
#include "system/system_info.hpp"
#include "system/system_report.hpp"
#include "utils/interface_address.hpp"
#include "utils/log.hpp"
#include "utils/running_commands.hpp"

namespace mp {
namespace {

// Blocking work is mostly waiting (commands, disks, posts with short time-outs), so a few
// threads serve it whatever the core count.
constexpr std::size_t kGeneralLaneThreads = 4;

bool any_module_enabled(const Config& config) {
  return config.traffic.enable_traffic || config.dns.enable_dns ||
         config.connection.enable_connection;
}

// The stop, whenever it comes (a stop signal, from the first step of start-up on; an engine
// conflict; a failed start), ends the commands still running at once and refuses later ones: a
// start-up step or a task may be waiting on one, a hung ubus or ip for up to its time limit, and
// neither the stop nor the modules' final saves may wait that out. What a command cut short
// printed is no reading of the system, and its caller applies none of it.
asio::awaitable<void> end_commands_at_stop(std::shared_ptr<ShutdownNotifier> notifier,
                                           std::shared_ptr<RunningCommands> commands) {
  co_await notifier->wait();
  if (const auto ended = commands->stop_all(); ended > 0) {
    logging::get(logging::kCommand)->debug("Stopped {} command(s) still running", ended);
  }
}

// Everything of run but the tasks that serve the whole run and the lanes' end. A stop during
// start-up ends it after the step it came in (the step's commands are cut short, so that is at
// once) and starts nothing more; like a stop of the running daemon, it is a success.
asio::awaitable<Result<void>> check_and_run(Options options, std::shared_ptr<BlockingLanes> lanes,
                                            std::shared_ptr<ShutdownNotifier> notifier,
                                            std::vector<asio::any_io_executor> loops) {
  auto& blocking = lanes->general();
  auto& commands = *lanes->commands();
  const std::function<bool()> stopping = [&notifier] { return notifier->notified(); };
  // The log level is the first thing known (one that does not read is refused by the checks
  // below): a stop signal during the checks is logged at it, as any later line is.
  if (const auto level = parse_log_level(options.common.log_level)) install_logger(*level);
  // Checks, before anything is logged: their errors reach only the "Error: " output.
  const auto interface = co_await run_blocking(
      blocking, [&] { return get_interface_ipv4(commands, options.common.iface); });
  if (stopping()) co_return Result<void>{};
  auto config = validate_options(options, interface);
  if (!config) co_return std::unexpected(config.error());

  const auto system =
      co_await run_blocking(blocking, [&] { return gather_system_info(commands, interface); });
  if (stopping()) co_return Result<void>{};
  co_await run_blocking(blocking, [&] { log_system_report(system, options); });
  if (stopping()) co_return Result<void>{};

  if (!any_module_enabled(*config)) co_return fail(kNoModulesEnabled);

  // Only the kernel data plane competes with another engine; the connection module alone is
  // guarded by the watcher once running.
  const std::string& iface = config->common.iface;
  if (config->traffic.enable_traffic || config->dns.enable_dns) {
    const auto conflict =
        co_await run_blocking(blocking, [&] { return detect_conflicting_engine(iface); });
    if (stopping()) co_return Result<void>{};
    if (conflict) {
      co_return fail(fmt::format("refusing to attach: {}", format_conflict(*conflict)));
    }
  }
  // The lease's lock may wait on another starting instance, or for the stop.
  auto lease =
      co_await run_blocking(blocking, [&] { return acquire_interface_lease(iface, stopping); });
  // A lease taken all the same is given back on the way out.
  if (stopping()) co_return Result<void>{};
  if (!lease) co_return std::unexpected(lease.error());

  co_return co_await run_modules(std::move(*config), std::move(*lease), std::move(lanes), notifier,
                                 std::move(loops));
}

}  // namespace

asio::awaitable<Result<void>> run(Options options, std::vector<asio::any_io_executor> loops) {
  // The daemon's one set of blocking lanes: commands, file reads and the lease's lock of
  // start-up run there too, never on a runtime worker.
  auto lanes = std::make_shared<BlockingLanes>(kGeneralLaneThreads);
  // The stop request is latched, and listened for from here on: a stop signal at any step of
  // start-up ends it there, and a task busy between two waits sees it at its next one.
  auto notifier = std::make_shared<ShutdownNotifier>();
  const auto loop = co_await asio::this_coro::executor;
  TaskList whole_run;
  whole_run.add(spawn_task(loop, "signal task", wait_for_shutdown_signal(notifier)));
  whole_run.add(
      spawn_task(loop, "command stop", end_commands_at_stop(notifier, lanes->commands())));
  auto result = co_await check_and_run(std::move(options), lanes, notifier, std::move(loops));
  // After a start that failed no stop was requested: both tasks end with this one.
  notifier->notify();
  co_await join_in_order(whole_run);
  // Work still on a lane (a command whose wait a stop abandoned; after a failed start-up, the
  // work of tasks that were never joined) reports back to this runtime, so it has to end while
  // the runtime exists; the process ends right after this.
  lanes->drain();
  co_return result;
}

}  // namespace mp

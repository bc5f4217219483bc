#include "app/run_modules.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "app/api_router.hpp"
#include "app/initialize_data_plane.hpp"
#include "app/web_server_task.hpp"
#include "device/device_services.hpp"
#include "device/device_task.hpp"
#include "device/neighbor_flush.hpp"
#include "engine_guard/conflict.hpp"
#include "modules/module.hpp"
#include "modules/module_tasks.hpp"
#include "modules/registry.hpp"
#include "policy/ebpf_policy_maps.hpp"
#include "policy/engine_open.hpp"
#include "policy/policy_engine_handle.hpp"
#include "runtime/blocking_lanes.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/signal_task.hpp"
#include "runtime/task_handle.hpp"
#include "utils/boot_time.hpp"
#include "utils/interface_info.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

constexpr const char* kNoBootTime =
    "Failed to get system boot time: both /proc/uptime and /proc/stat are unavailable";

// The start of a stop: the commands still running are ended (and later ones refused) before
// any task is joined. A task may be waiting on one, a hung ubus or iw for up to its time limit,
// and the stop must not wait that out before the modules' final saves; what a command cut short
// printed is no reading of the system, and its task applies none of it.
void end_running_commands(RunningCommands& commands) {
  if (const auto ended = commands.stop_all(); ended > 0) {
    logging::get(logging::kCommand)->debug("Stopped {} command(s) still running", ended);
  }
}

// A failed start stops the tasks it had already spawned and waits for them, so none outlives
// the objects it uses (or the runtime) and nothing of the refused start is left running.
asio::awaitable<Result<void>> abandon_start(Error error, ShutdownNotifier& notifier,
                                            RunningCommands& commands, const TaskList& started,
                                            TaskHandle signal_task) {
  notifier.notify();
  end_running_commands(commands);
  co_await join_in_order(started);
  TaskList last;
  last.add(std::move(signal_task));
  co_await join_in_order(last);
  co_return std::unexpected(std::move(error));
}

// What the modules' stop work could not save: the stop is then a failure.
std::optional<Error> lost_at_stop(const ModuleList& modules) {
  std::vector<Error> failures;
  for (const auto& module : modules) {
    if (auto failure = module->stop_failure()) failures.push_back(std::move(*failure));
  }
  if (failures.empty()) return std::nullopt;
  if (failures.size() == 1) return std::move(failures.front());
  std::vector<std::string> lost;
  for (const auto& failure : failures) lost.push_back(format_error_inline(failure));
  return Error("Modules could not save their data at stop", std::move(lost));
}

// What the modules report to health, in module order; empty without a module that reports.
std::function<std::vector<std::string>()> module_health_problems(const ModuleList& modules) {
  std::vector<std::function<std::optional<std::string>()>> problems;
  for (const auto& module : modules) {
    if (auto problem = module->health_problem()) problems.push_back(std::move(problem));
  }
  if (problems.empty()) return {};
  return [problems = std::move(problems)] {
    std::vector<std::string> reasons;
    for (const auto& problem : problems) {
      if (auto reason = problem()) reasons.push_back(std::move(*reason));
    }
    return reasons;
  };
}

// The policy engine exists with the traffic module and its kernel data plane; opening it
// rewrites and verifies the kernel policy maps from the policy file before anyone can reach it.
Result<std::shared_ptr<policy::PolicyEngineHandle>> open_engine(const Config& options,
                                                                const InterfaceInfo& info,
                                                                std::shared_ptr<SharedEbpf> ebpf) {
  if (!options.traffic.enable_traffic || !ebpf) return nullptr;
  auto engine = policy::open_policy_engine(policy::EngineOpenInputs{
      .maps = policy::make_ebpf_policy_maps(std::move(ebpf)),
      .fs = std::make_shared<policy::SystemPolicyFs>(),
      .data_dir = options.common.data_dir,
      .interface = options.common.iface,
      .interface_mac = info.mac,
  });
  if (!engine) return fail(policy::to_text(engine.error()));
  return std::make_shared<policy::PolicyEngineHandle>(std::move(*engine));
}

}  // namespace

asio::awaitable<Result<void>> run_modules(Config options, InterfaceLease lease,
                                          std::shared_ptr<BlockingLanes> lanes,
                                          std::vector<asio::any_io_executor> loops) {
  // This task stays on its own loop; every task it spawns goes to the next loop round-robin,
  // starting past this one, so the busy ones (the modules' cycles, the HTTP server) are apart.
  const auto executor = co_await asio::this_coro::executor;
  if (loops.empty()) loops.push_back(executor);
  LoopPlacer place(loops, 1);
  const auto log = logging::get(logging::kCommand);
  const auto blocking = general_lane(lanes);

  // The stop request is latched: a signal or conflict during start-up ends the main wait at
  // once, and a task busy between two waits sees it at its next one.
  auto notifier = std::make_shared<ShutdownNotifier>();

  auto watcher = spawn_task(place.next(), "engine guard watcher",
                            run_engine_guard_watcher(options.common.iface, notifier, blocking));
  // Ends with the stop request; joined after every other task.
  auto signal_task = spawn_task(place.next(), "signal task", wait_for_shutdown_signal(notifier));
  // Joined (after a stop request) when start-up fails.
  TaskList started;
  started.add(watcher);

  const auto iface = options.common.iface;
  auto info = co_await run_blocking(
      *blocking, [&] { return read_interface_info(*blocking->commands(), iface); });
  if (!info) {
    co_return co_await abandon_start(info.error(), *notifier, *lanes->commands(), started,
                                     signal_task);
  }

  // Shared with the traffic module and the HTTP server.
  auto devices = co_await build_device_services(options, *info, *blocking);
  auto device_task =
      spawn_device_task(place.next(), options, devices.device_manager, notifier, blocking,
                        std::shared_ptr<BlockingPool>(lanes, &lanes->serial(kEventPostLane)));
  started.add(device_task);

  // Under the lease: no live instance of ours runs on the interface, so filters of our programs
  // on its hooks are a killed run's, whoever held the lease since, and go before attaching.
  auto plane = co_await initialize_data_plane(options, *info, blocking, notifier, place);
  if (!plane) {
    co_return co_await abandon_start(plane.error(), *notifier, *lanes->commands(), started,
                                     signal_task);
  }
  if (plane->ipv6_watcher) started.add(*plane->ipv6_watcher);
  if (plane->interface_watcher) started.add(*plane->interface_watcher);

  std::uint64_t boot_time_ns = 0;
  if (options.dns.enable_dns) {
    auto boot = co_await run_blocking(*blocking, [] { return get_boot_time(); });
    if (!boot) {
      co_return co_await abandon_start(boot.error().context(kNoBootTime), *notifier,
                                       *lanes->commands(), started, signal_task);
    }
    boot_time_ns = *boot;
  }

  ModuleList modules = build_modules(ModuleServices{
      .options = options,
      .interface_info = *info,
      .hostname_bindings = devices.hostname_bindings,
      .device_manager = devices.device_manager,
      .ebpf = plane->ebpf,
      .dns_ring_buffer = std::move(plane->dns_ring_buffer),
      .boot_time_ns = boot_time_ns,
      .lanes = lanes,
      .clock = std::make_shared<SystemClock>(),
      .stop = notifier,
  });
  // Health counts uptime from here, once the modules are built.
  const auto started_at = std::chrono::steady_clock::now();
  if (auto initialized = co_await initialize_modules(modules, *blocking); !initialized) {
    co_return co_await abandon_start(initialized.error(), *notifier, *lanes->commands(), started,
                                     signal_task);
  }

  auto engine =
      co_await run_blocking(*blocking, [&] { return open_engine(options, *info, plane->ebpf); });
  if (!engine) {
    co_return co_await abandon_start(engine.error(), *notifier, *lanes->commands(), started,
                                     signal_task);
  }

  std::function<std::optional<std::string>()> interface_problem;
  if (plane->interface_watch) {
    interface_problem = [watch = plane->interface_watch] { return watch->problem(); };
  }
  const PendingReplies replies;
  auto web_server = spawn_web_server(
      place.all(), options.common.port,
      build_api_router(served_modules(modules), started_at, blocking, *engine, interface_problem,
                       std::shared_ptr<BlockingPool>(lanes, &lanes->serial(kHealthLane)),
                       std::shared_ptr<BlockingPool>(lanes, &lanes->serial(kPolicyLane)),
                       module_health_problems(modules)),
      notifier, replies);
  auto hostname_refresh = spawn_hostname_refresh_task(
      place.next(), options, devices.hostname_bindings, notifier, blocking);

  // Joined at stop in this order: the modules first, so their stop work (saving what they
  // keep) is done before anything they use goes away.
  TaskList tasks;
  // One after another, so each module's cycle has a loop of its own when there are loops enough.
  for (auto& task : spawn_module_tasks(place, modules, notifier)) tasks.add(std::move(task));
  tasks.add(std::move(web_server));
  tasks.add(std::move(hostname_refresh));
  tasks.add(std::move(device_task));
  tasks.add(std::move(watcher));
  if (neighbor_flush_enabled(options)) {
    tasks.add(spawn_neighbor_flush_task(
        place.next(), iface, options.traffic.traffic_neighbor_flush_interval, notifier, blocking));
  }
  if (plane->ipv6_watcher) tasks.add(std::move(*plane->ipv6_watcher));
  if (plane->interface_watcher) tasks.add(std::move(*plane->interface_watcher));

  co_await notifier->wait();
  log->info("Stopping all modules...");
  end_running_commands(*lanes->commands());
  co_await join_in_order(tasks);
  TaskList last;
  last.add(std::move(signal_task));
  co_await join_in_order(last);
  log->info("All modules stopped, program exiting");

  // A stop whose final saves failed lost data: it ends with that error (exit status 1).
  auto lost = lost_at_stop(modules);
  // The programs come off the hooks with the last reference to the data plane.
  modules.clear();
  engine->reset();
  plane->ebpf.reset();
  release_interface_lease(std::move(lease));
  // The work still on a lane ends here (run drains again, for a failed start too). A request
  // whose work was under way at the stop (an apply on a slow disk) then gets its reply before
  // the process ends, within its write deadline.
  lanes->drain();
  co_await replies.none_owed();
  if (lost) co_return std::unexpected(std::move(*lost));
  co_return Result<void>{};
}

}  // namespace mp

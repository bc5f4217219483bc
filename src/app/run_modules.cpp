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
#include "runtime/task_handle.hpp"
#include "utils/boot_time.hpp"
#include "utils/interface_info.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

constexpr const char* kNoBootTime =
    "Failed to get system boot time: both /proc/uptime and /proc/stat are unavailable";

// A start cut short, by a failed step or by a stop request: the tasks it had started are
// stopped and joined, so that none outlives the objects it uses (or the runtime) and nothing of
// the start is left running; nothing more is started, and what the start took (the data plane
// with its classifiers, then the lease) is given back as the caller's frame unwinds. A stop
// requested by then makes it an orderly stop, whatever the step gave (a command the stop cut
// short may have failed it): logged as one, and a success.
asio::awaitable<Result<void>> abandon_start(std::optional<Error> error, ShutdownNotifier& notifier,
                                            const TaskList& started) {
  const auto log = logging::get(logging::kCommand);
  const bool stop_requested = notifier.notified();
  if (stop_requested) log->info("Stopping all modules...");
  notifier.notify();
  co_await join_in_order(started);
  if (!stop_requested) co_return std::unexpected(std::move(*error));
  log->info("All modules stopped, program exiting");
  co_return Result<void>{};
}

template <typename T>
std::optional<Error> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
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

// The counter table a module keeps, whose entries the engine claims for the MACs it gives a
// policy; none without one.
std::shared_ptr<CounterClaims> counter_claims(const ModuleList& modules) {
  for (const auto& module : modules) {
    if (auto claims = module->counter_claims()) return claims;
  }
  return nullptr;
}

// The policy engine exists with the traffic module and its kernel data plane; opening it
// rewrites and verifies the kernel policy maps from the policy file before anyone can reach it,
// claiming the counter entries of the MACs it gives a policy as every apply does.
Result<std::shared_ptr<policy::PolicyEngineHandle>> open_engine(
    const Config& options, const InterfaceInfo& info, std::shared_ptr<SharedEbpf> ebpf,
    std::shared_ptr<CounterClaims> claims) {
  if (!options.traffic.enable_traffic || !ebpf) return nullptr;
  auto engine = policy::open_policy_engine(policy::EngineOpenInputs{
      .maps = policy::make_ebpf_policy_maps(std::move(ebpf), std::move(claims)),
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
                                          std::shared_ptr<ShutdownNotifier> notifier,
                                          std::vector<asio::any_io_executor> loops) {
  // This task stays on its own loop; every task it spawns goes to the next loop round-robin,
  // starting past this one, so the busy ones (the modules' cycles, the HTTP server) are apart.
  const auto executor = co_await asio::this_coro::executor;
  if (loops.empty()) loops.push_back(executor);
  LoopPlacer place(loops, 1);
  const auto log = logging::get(logging::kCommand);
  const auto blocking = general_lane(lanes);
  // Checked after every step of the start: a stop requested meanwhile starts nothing more.
  const auto stopping = [&notifier] { return notifier->notified(); };

  auto watcher = spawn_task(place.next(), "engine guard watcher",
                            run_engine_guard_watcher(options.common.iface, notifier, blocking));
  // Joined (after a stop request) when start-up ends early.
  TaskList started;
  started.add(watcher);

  const auto iface = options.common.iface;
  auto info = co_await run_blocking(
      *blocking, [&] { return read_interface_info(*blocking->commands(), iface); });
  if (!info || stopping()) co_return co_await abandon_start(error_of(info), *notifier, started);

  // Shared with the traffic module and the HTTP server.
  auto devices = co_await build_device_services(options, *info, *blocking);
  if (stopping()) co_return co_await abandon_start(std::nullopt, *notifier, started);
  auto device_task =
      spawn_device_task(place.next(), options, devices.device_manager, notifier, blocking,
                        std::shared_ptr<BlockingPool>(lanes, &lanes->serial(kEventPostLane)));
  started.add(device_task);

  // Under the lease: no live instance of ours runs on the interface, so filters of our programs
  // on its hooks are a killed run's, whoever held the lease since, and go before attaching.
  auto plane = co_await initialize_data_plane(options, *info, blocking, notifier, place);
  if (!plane) co_return co_await abandon_start(plane.error(), *notifier, started);
  if (plane->ipv6_watcher) started.add(*plane->ipv6_watcher);
  if (plane->interface_watcher) started.add(*plane->interface_watcher);
  if (stopping()) co_return co_await abandon_start(std::nullopt, *notifier, started);

  std::uint64_t boot_time_ns = 0;
  if (options.dns.enable_dns) {
    auto boot = co_await run_blocking(*blocking, [] { return get_boot_time(); });
    if (!boot) {
      co_return co_await abandon_start(boot.error().context(kNoBootTime), *notifier, started);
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
  if (auto initialized = co_await initialize_modules(modules, *blocking);
      !initialized || stopping()) {
    co_return co_await abandon_start(error_of(initialized), *notifier, started);
  }

  auto engine = co_await run_blocking(
      *blocking, [&] { return open_engine(options, *info, plane->ebpf, counter_claims(modules)); });
  if (!engine || stopping()) {
    co_return co_await abandon_start(error_of(engine), *notifier, started);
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
  co_await join_in_order(tasks);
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

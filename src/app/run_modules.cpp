#include "app/run_modules.hpp"

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "app/initialize_data_plane.hpp"
#include "app/web_server_task.hpp"
#include "device/device_services.hpp"
#include "device/neighbor_flush.hpp"
#include "engine_guard/conflict.hpp"
#include "modules/module_startup.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/signal_task.hpp"
#include "runtime/task_handle.hpp"
#include "utils/interface_info.hpp"
#include "utils/log.hpp"

// GCC 12 misreads Asio's coroutine frame allocator (its own operator new and delete) once
// this function holds enough awaits, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mp {

asio::awaitable<Result<void>> run_modules(Config options, InterfaceLease lease,
                                          std::shared_ptr<BlockingPool> blocking) {
  const auto executor = co_await asio::this_coro::executor;
  const auto log = logging::get(logging::kCommand);

  // The stop request is latched: a signal or conflict during start-up ends the main wait at
  // once, and a task busy between two waits sees it at its next one.
  auto notifier = std::make_shared<ShutdownNotifier>(executor);
  auto shutdown_requested = std::make_shared<std::atomic<bool>>(false);

  auto watcher = spawn_task(executor, "engine guard watcher",
                            run_engine_guard_watcher(options.common.iface, notifier));
  // Never joined: it ends with the process.
  asio::co_spawn(executor, wait_for_shutdown_signal(shutdown_requested, notifier),
                 [](std::exception_ptr error) {
                   if (error) logging::get(logging::kCommand)->error("Signal task failed");
                 });

  const auto iface = options.common.iface;
  auto info = co_await run_blocking(*blocking, [&] { return read_interface_info(iface); });
  if (!info) co_return std::unexpected(info.error());

  // Shared with the traffic module and the HTTP server.
  auto devices = co_await build_device_services(options, *info, *blocking);
  auto device_task =
      spawn_device_task(executor, options, devices.device_manager, notifier, blocking);

  auto plane = co_await initialize_data_plane(options, *info, blocking);
  if (!plane) co_return std::unexpected(plane.error());

  auto modules = co_await initialize_modules(options, *info, devices.hostname_bindings,
                                             devices.device_manager, plane->ebpf, *blocking);
  if (!modules) co_return std::unexpected(modules.error());
  auto module_api = std::make_shared<const ModuleContextMap>(build_module_context_map(*modules, 0));

  auto web_server =
      spawn_web_server(executor, options.common.port, module_api, *blocking, notifier);
  auto hostname_refresh =
      spawn_hostname_refresh_task(executor, options, devices.hostname_bindings, notifier, blocking);

  // Joined at stop in this order.
  TaskList tasks;
  for (auto& task : spawn_module_tasks(executor, std::move(*modules), notifier)) {
    tasks.add(std::move(task));
  }
  tasks.add(std::move(web_server));
  tasks.add(std::move(hostname_refresh));
  tasks.add(std::move(device_task));
  tasks.add(std::move(watcher));
  if (neighbor_flush_enabled(options)) {
    tasks.add(spawn_neighbor_flush_task(
        executor, iface, options.traffic.traffic_neighbor_flush_interval, notifier, blocking));
  }

  co_await notifier->wait();
  log->info("Stopping all modules...");
  co_await join_in_order(tasks);
  log->info("All modules stopped, program exiting");

  // The programs come off the hooks with the last reference to the data plane.
  module_api.reset();
  plane->ebpf.reset();
  plane->dns_ring_buffer.reset();
  release_interface_lease(std::move(lease));
  co_return Result<void>{};
}

}  // namespace mp

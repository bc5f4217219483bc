/*
 * Turns the configuration into one context per module, initialises the contexts one at a time on
 * the blocking pool, and then hands each to its own spawned task. initialize_modules must succeed
 * before spawn_module_tasks receives the contexts, which it consumes by moving each into the task
 * that runs it.
 */
#include "modules/module_startup.hpp"

#include <string>

#include "modules/init_module.hpp"
#include "modules/module_task.hpp"
#include "modules/traffic/traffic_context.hpp"

namespace mp {

asio::awaitable<Result<std::vector<ModuleContext>>> initialize_modules(
    const Config& options, const InterfaceInfo& info, std::shared_ptr<HostnameBindings> bindings,
    std::shared_ptr<DeviceManager> devices, std::shared_ptr<SharedEbpf> ebpf,
    BlockingPool& blocking) {
  // One clock is shared by every context and by their initialisation, so all of them read the same
  // time source.
  auto clock = std::make_shared<SystemClock>();
  std::vector<ModuleContext> contexts = build_module_contexts(
      options, info, std::move(bindings), std::move(devices), std::move(ebpf), clock);
  for (ModuleContext& context : contexts) {
    // The co_await keeps this frame suspended until the blocking work returns, so the context and
    // clock it captures by reference stay alive.
    auto done = co_await run_blocking(
        blocking, [&] { return init_module(kind_of(context), context, *clock); });
    // The first failure drops every context built so far, and later modules are not initialised.
    if (!done) co_return std::unexpected(done.error());
  }
  co_return contexts;
}

std::vector<TaskHandle> spawn_module_tasks(asio::any_io_executor executor,
                                           std::vector<ModuleContext> contexts,
                                           std::shared_ptr<ShutdownNotifier> notifier) {
  std::vector<TaskHandle> tasks;
  for (ModuleContext& context : contexts) {
    const ModuleKind kind = kind_of(context);
    // The notifier outlives the task: run orchestration holds it until every join is done.
    tasks.push_back(spawn_task(executor, std::string(module_name(kind)) + " module",
                               start_module_task(kind, std::move(context), *notifier)));
  }
  return tasks;
}

}  // namespace mp

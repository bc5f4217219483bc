/*
 * Drives a ModuleList through start-up. initialize_modules runs each module's initialize() on the
 * blocking lane in list order. spawn_module_tasks then starts one task per module, whose body is
 * run_module_task. That body awaits the module's run and logs any error the run returns.
 */
#include "modules/module_tasks.hpp"

#include <string>

#include "utils/log.hpp"

namespace mp {

asio::awaitable<Result<void>> initialize_modules(const ModuleList& modules, BlockingPool& lane) {
  for (const auto& module : modules) {
    // Each initialisation is awaited before the next starts, so they never overlap.
    auto done = co_await run_blocking(lane, [&] { return module->initialize(); });
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

asio::awaitable<void> run_module_task(std::shared_ptr<Module> module,
                                      std::shared_ptr<ShutdownNotifier> notifier) {
  // The task holds its own shared_ptrs to the module and the notifier, so both live at least as
  // long as this await.
  auto outcome = co_await module->run(*notifier);
  if (!outcome) {
    logging::get(logging::kMonitor)
        ->error("Module start error: {}", format_error_inline(outcome.error()));
  }
}

std::vector<TaskHandle> spawn_module_tasks(LoopPlacer& place, const ModuleList& modules,
                                           std::shared_ptr<ShutdownNotifier> notifier) {
  std::vector<TaskHandle> tasks;
  for (const auto& module : modules) {
    tasks.push_back(spawn_task(place.next(), std::string(module->name()) + " module",
                               run_module_task(module, notifier)));
  }
  return tasks;
}

std::vector<TaskHandle> spawn_module_tasks(asio::any_io_executor executor,
                                           const ModuleList& modules,
                                           std::shared_ptr<ShutdownNotifier> notifier) {
  // Builds the placer over a single executor, so every task lands on that one loop.
  LoopPlacer place({std::move(executor)}, 0);
  return spawn_module_tasks(place, modules, std::move(notifier));
}

}  // namespace mp

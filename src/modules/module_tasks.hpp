#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "modules/module.hpp"
#include "runtime/blocking.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "utils/error.hpp"

namespace mp {

// Initialises the modules one after the other, in list order, each on `lane` (initialisation
// reads and writes the data directory). The first error stops start-up.
asio::awaitable<Result<void>> initialize_modules(const ModuleList& modules, BlockingPool& lane);

// The body of one module's task: its loop until the stop, with an error logged as "Module
// start error: {}".
asio::awaitable<void> run_module_task(std::shared_ptr<Module> module,
                                      std::shared_ptr<ShutdownNotifier> notifier);

// One task per module, in list order, each on the next loop of `place`; the handles in the same
// order.
std::vector<TaskHandle> spawn_module_tasks(LoopPlacer& place, const ModuleList& modules,
                                           std::shared_ptr<ShutdownNotifier> notifier);

// The same with every module on one loop.
std::vector<TaskHandle> spawn_module_tasks(asio::any_io_executor executor,
                                           const ModuleList& modules,
                                           std::shared_ptr<ShutdownNotifier> notifier);

}  // namespace mp

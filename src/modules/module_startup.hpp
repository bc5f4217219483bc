#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "modules/module_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "utils/error.hpp"
#include "utils/interface_info.hpp"

namespace mp {

// Builds one context per module this daemon runs and initialises each, in the order traffic,
// dns, connection. Initialisation reads and writes the data directory, so it runs on the
// blocking pool. The first initialisation error stops start-up.
asio::awaitable<Result<std::vector<ModuleContext>>> initialize_modules(
    const Config& options, const InterfaceInfo& info, std::shared_ptr<HostnameBindings> bindings,
    std::shared_ptr<DeviceManager> devices, std::shared_ptr<SharedEbpf> ebpf,
    BlockingPool& blocking);

// One task per context, in list order; each owns its context until the stop.
std::vector<TaskHandle> spawn_module_tasks(asio::any_io_executor executor,
                                           std::vector<ModuleContext> contexts,
                                           std::shared_ptr<ShutdownNotifier> notifier);

}  // namespace mp

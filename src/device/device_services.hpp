#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "utils/interface_info.hpp"

namespace mp {

// The process-wide stores of the LAN's devices and their names. Built once at start-up and
// shared by reference count with the device tasks, the traffic module and the HTTP server.
struct DeviceServices {
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::shared_ptr<DeviceManager> device_manager;
};

// Loads hostname_bindings.txt (an unreadable file gives no names; a later line for a MAC
// wins), builds the local subnets and the device manager and loads the first devices from the
// neighbour tables (a failure is logged and leaves the table empty).
asio::awaitable<DeviceServices> build_device_services(const Config& options,
                                                      const InterfaceInfo& info,
                                                      BlockingPool& pool);

// --traffic-event-url without surrounding white space; none when that leaves nothing.
std::optional<std::string> event_url_of(const Config& options);

// The 30-second device task with the real commands and clock; its event POSTs take
// `event_lane`.
TaskHandle spawn_device_task(asio::any_io_executor executor, const Config& options,
                             std::shared_ptr<DeviceManager> manager,
                             std::shared_ptr<ShutdownNotifier> notifier,
                             std::shared_ptr<BlockingPool> pool,
                             std::shared_ptr<BlockingPool> event_lane);

// The 600-second hostname refresh with the real ubus.
TaskHandle spawn_hostname_refresh_task(asio::any_io_executor executor, const Config& options,
                                       std::shared_ptr<HostnameBindings> bindings,
                                       std::shared_ptr<ShutdownNotifier> notifier,
                                       std::shared_ptr<BlockingPool> pool);

// Whether the neighbour flush runs: it serves the traffic module only.
bool neighbor_flush_enabled(const Config& options);

}  // namespace mp

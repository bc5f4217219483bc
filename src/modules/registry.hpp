#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "modules/module_list.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/clock.hpp"
#include "utils/interface_info.hpp"
#include "utils/owned_fd.hpp"

namespace mp {

class BlockingLanes;
struct HostnameBindings;
struct DeviceManager;
class SharedEbpf;

// What start-up has made by the time the modules are built; each module takes what it needs.
struct ModuleServices {
  Config options;
  InterfaceInfo interface_info;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  std::shared_ptr<DeviceManager> device_manager;
  // Absent with only the connection module: no kernel data plane is loaded then.
  std::shared_ptr<SharedEbpf> ebpf;
  // WEMB_DNS_DATA, taken out of the object for the DNS module's drain (DNS on only).
  std::optional<OwnedFd> dns_ring_buffer;
  // The system boot time in nanoseconds since the Unix epoch (DNS on only). The DNS module does
  // not take it: it turns its monotonic capture times into wall-clock times when it shows or
  // saves them, from the clocks as they read then, so a clock set after boot is followed.
  std::uint64_t boot_time_ns = 0;
  std::shared_ptr<BlockingLanes> lanes;
  std::shared_ptr<const Clock> clock;
  // The daemon's stop, for start-up work long enough to be cut short by it and for requests
  // still waiting when it comes (none: never).
  std::shared_ptr<const ShutdownNotifier> stop;
};

// The one place a module is added: builds the modules the options enable, in the order
// traffic, dns, connection, each with its stores created empty (initialize() fills them).
// Logs "Initializing traffic module...", "Initializing DNS module..." and "Initializing connection
// module..." as it builds them.
ModuleList build_modules(ModuleServices services);

}  // namespace mp

#include "modules/registry.hpp"

#include "modules/connection/connection_module.hpp"
#include "modules/traffic/traffic_module.hpp"
#include "utils/log.hpp"

namespace mp {

ModuleList build_modules(ModuleServices services) {
  const Config& options = services.options;
  ModuleList modules;
  if (options.traffic.enable_traffic) {
    logging::get(logging::kCommand)->info("Initializing traffic module...");
    auto context = std::make_shared<TrafficContext>(
        make_traffic_context(options, services.hostname_bindings, services.device_manager,
                             services.ebpf, services.clock));
    modules.push_back(
        std::make_shared<TrafficModule>(std::move(context), services.lanes, services.clock));
  }
  // --enable-dns: the DNS module (ring-buffer drain, query store, /api/dns) is not built yet;
  // it will take the ring buffer, the boot time, the bindings and the data plane from here.
  if (options.connection.enable_connection) {
    modules.push_back(make_connection_module(services.interface_info, services.hostname_bindings,
                                             services.lanes, services.clock));
  }
  return modules;
}

}  // namespace mp

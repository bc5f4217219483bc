/*
 * Builds the module objects that the options enable, in the order traffic, DNS, connection, and
 * hands each the shared services it needs. A disabled module is left out, so the list may be
 * empty. Each module is owned through a shared_ptr in the returned list.
 */
#include "modules/registry.hpp"

#include "modules/connection/connection_module.hpp"
#include "modules/dns/dns_module.hpp"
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
  if (options.dns.enable_dns) {
    logging::get(logging::kCommand)->info("Initializing DNS module...");
    auto context = std::make_shared<DnsContext>(
        make_dns_context(options, std::move(services.dns_ring_buffer), services.hostname_bindings,
                         services.ebpf, make_dns_device_directory(services.lanes), services.clock));
    // With no daemon stop, the context keeps its default stop_requested. With one, the lambda
    // holds its own reference, so the notifier lives as long as the context.
    if (services.stop) {
      context->stop_requested = [stop = services.stop] { return stop->notified(); };
    }
    modules.push_back(std::make_shared<DnsModule>(std::move(context), services.lanes));
  }
  if (options.connection.enable_connection) {
    // The connection module always gets a notifier. Without a daemon stop it gets a fresh one that
    // nothing in this function notifies.
    auto stop = services.stop ? services.stop : std::make_shared<ShutdownNotifier>();
    modules.push_back(make_connection_module(services.interface_info, services.hostname_bindings,
                                             services.lanes, services.clock, std::move(stop)));
  }
  return modules;
}

}  // namespace mp

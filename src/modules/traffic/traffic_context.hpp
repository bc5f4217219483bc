#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "modules/module_api_context.hpp"
#include "modules/module_context.hpp"
#include "utils/clock.hpp"
#include "utils/interface_info.hpp"

namespace mp {

// The traffic module's context with every store created empty: the quota file and the
// long-term directory under the data directory (given with or without a trailing separator),
// the real-time window and the checkpoint interval from the options, the quota store's last
// persist time from `clock` (0 before the epoch). The bindings, the device registry and the
// data plane are further references to the objects start-up made.
TrafficContext make_traffic_context(const Config& options,
                                    std::shared_ptr<HostnameBindings> bindings,
                                    std::shared_ptr<DeviceManager> devices,
                                    std::shared_ptr<SharedEbpf> ebpf,
                                    std::shared_ptr<const Clock> clock);

// The last stage of start-up before initialisation: one context per enabled module that this
// daemon can run, in the order traffic, dns, connection. The DNS and connection modules have
// no stores and no loops here yet, so only the traffic context can be built; with those
// modules alone the list is empty. The stage's own reference to `ebpf` ends with the call.
std::vector<ModuleContext> build_module_contexts(const Config& options,
                                                 const InterfaceInfo& interface_info,
                                                 std::shared_ptr<HostnameBindings> bindings,
                                                 std::shared_ptr<DeviceManager> devices,
                                                 std::shared_ptr<SharedEbpf> ebpf,
                                                 std::shared_ptr<const Clock> clock);

// The HTTP server's view of the initialised contexts: module name to its API value, each one
// new references to the very stores the module task works on.
ModuleContextMap build_module_context_map(const std::vector<ModuleContext>& contexts,
                                          std::uint64_t boot_time_ns);

}  // namespace mp

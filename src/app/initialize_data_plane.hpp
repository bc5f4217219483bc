#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "ebpf/attach_data_plane.hpp"
#include "ebpf/interface_watch.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "runtime/blocking.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "utils/error.hpp"
#include "utils/interface_info.hpp"
#include "utils/owned_fd.hpp"

namespace mp {

// What the kernel data plane stages leave for the module contexts.
struct DataPlane {
  // Null with only the connection module: nothing is loaded then.
  std::shared_ptr<SharedEbpf> ebpf;
  // WEMB_DNS_DATA, taken out for the DNS module's drain (DNS on only).
  std::optional<OwnedFd> dns_ring_buffer;
  // The IPv6 subnet watcher (traffic on only), which ends when notified.
  std::optional<TaskHandle> ipv6_watcher;
  // Whether the classifiers are on the interface (for health), and the task that puts them
  // back on a recreated one, which ends when notified. Both with a loaded data plane only.
  std::shared_ptr<InterfaceWatch> interface_watch;
  std::optional<TaskHandle> interface_watcher;
};

// The kernel side of start-up: when traffic or DNS is on, loads and attaches the programs,
// writes the subnet maps (traffic) and the module flags, starts the IPv6 subnet watcher
// (traffic), takes the DNS ring buffer (DNS), shares the rest as SharedEbpf and starts the
// watch that attaches the classifiers again when the interface is recreated. The watchers go
// to the next loops of `place`. The caller holds the interface's lease: filters of our programs
// already on the hooks are a killed run's, and are removed first.
asio::awaitable<Result<DataPlane>> initialize_data_plane(const Config& options,
                                                         const InterfaceInfo& info,
                                                         std::shared_ptr<BlockingPool> blocking,
                                                         std::shared_ptr<ShutdownNotifier> notifier,
                                                         LoopPlacer& place);

}  // namespace mp

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/interface_address.hpp"
#include "utils/owned_fd.hpp"

namespace mp {

// The interface's IPv6 prefixes, or none when `ip -6 addr show` (entered in `running`) could
// not be run or failed: a failed read must not look like an interface that lost its addresses.
std::optional<std::vector<Ipv6Prefix>> read_ipv6_prefixes(RunningCommands& running,
                                                          const std::string& iface);

inline constexpr std::chrono::milliseconds kIpv6WatchPeriod{30000};

// Every `period` (30 s in the daemon; missed ticks skipped), rewrites WEMB_IPV6_NET when the
// interface's prefixes differ from the last applied list. A failed read keeps the last list
// (clearing it would turn LAN-to-LAN IPv6 into limited, quota-counted WAN traffic); a failed write
// keeps it too, so the next tick retries. Ends when notified, also while `ip` is still running (its
// result is then dropped).
asio::awaitable<void> watch_ipv6_addresses(OwnedFd ipv6_map, std::string iface,
                                           std::vector<Ipv6Prefix> last_applied,
                                           std::shared_ptr<BlockingPool> blocking,
                                           std::shared_ptr<ShutdownNotifier> notifier,
                                           std::chrono::milliseconds period = kIpv6WatchPeriod);

}  // namespace mp

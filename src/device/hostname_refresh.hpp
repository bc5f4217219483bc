#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "device/hostname_bindings.hpp"
#include "device/system_access.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/mac.hpp"

namespace mp {

inline constexpr std::chrono::seconds kHostnameRefreshPeriod{600};

using HostHint = std::pair<MacAddress, std::string>;

// The hints of a `ubus call luci-rpc getHostHints` reply, in ascending order of the member
// names: each member named by a MAC whose value has a non-empty "name" string. Control
// characters are dropped from names (they come from DHCP clients); a name left empty is skipped.
std::vector<HostHint> parse_host_hints(std::string_view reply);

// Runs the ubus call; no hints when it cannot be started or exits non-zero.
std::vector<HostHint> read_host_hints(const SystemAccess& system);

// Puts the hints into `bindings`, except for MACs that hostname_bindings.txt lists (their
// manual name stays); returns how many names were added or changed. Holds the bindings lock
// throughout, file read included.
std::size_t merge_host_hints(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                             const std::vector<HostHint>& hints);

// Merges the router's host hints now and every 600 s (missed ticks fire at once) until
// notified.
asio::awaitable<void> run_hostname_refresh_task(std::filesystem::path data_dir,
                                                std::shared_ptr<HostnameBindings> bindings,
                                                std::shared_ptr<ShutdownNotifier> notifier,
                                                std::shared_ptr<BlockingPool> pool,
                                                SystemAccess system);

}  // namespace mp

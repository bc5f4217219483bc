#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "utils/error.hpp"
#include "utils/ip_address.hpp"
#include "utils/mac.hpp"
#include "utils/running_commands.hpp"

namespace mp {

// The LAN's IPv4-to-MAC table: neighbours plus the router's own addresses.
using IpMacMap = std::unordered_map<Ipv4Address, MacAddress, Ipv4AddressHash>;

using InterfaceMacReader = std::function<std::optional<MacAddress>(std::string_view iface)>;

// Builds the table from the output of `ip -4 neigh show` and `ip addr show`. Own addresses
// (never 127.x) map to the MAC of the interface they sit on, read through `read_mac`, and
// replace a neighbour entry for the same address. Lines that do not parse are left out.
IpMacMap build_ip_mac_map(std::string_view neigh_output, std::string_view addr_output,
                          const InterfaceMacReader& read_mac);

// Runs the two commands (entered in `running`) and builds the table; MACs come from
// /sys/class/net. Blocks. A command that cannot be started, fails or is cut short is an error
// (command_stdout's texts): an unreadable table must not pass for a LAN without devices.
Result<IpMacMap> collect_ip_mac_map(RunningCommands& running);

// The table, rebuilt at most once per 5 seconds. The expiry runs on the monotonic clock so a
// wall-clock step cannot freeze or flush the cache. The lock is never held while the
// commands run: two callers that miss together both rebuild, and the later one wins. A failed
// rebuild is handed to its caller and leaves the cache as it was.
class IpMacCache {
 public:
  using Source = std::function<Result<IpMacMap>()>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{5};

  explicit IpMacCache(Source source, Now now = std::chrono::steady_clock::now)
      : source_(std::move(source)), now_(std::move(now)) {}

  // A copy the caller owns. Blocks when the table must be rebuilt: call it off the runtime.
  Result<IpMacMap> get_ip_mac_map();

 private:
  struct Entry {
    IpMacMap map;
    std::chrono::steady_clock::time_point expiry;
  };

  Source source_;
  Now now_;
  std::mutex mutex_;
  std::optional<Entry> entry_;
};

}  // namespace mp

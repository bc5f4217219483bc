/*
 * Builds a host bridge from test networks' host ends by running a list of ip commands in order,
 * and deletes it when the object ends.
 */
#include "support/lan_bridge.hpp"

#include <utility>

#include <fmt/format.h>

#include "utils/child_process.hpp"

namespace mp::test {

Result<LanBridge> LanBridge::create(std::string name, const std::vector<BridgePort>& ports) {
  LanBridge bridge(std::move(name));
  const auto& br = bridge.name_;
  // All steps are listed first; the first failing step returns and destroys bridge, whose
  // destructor deletes what was made.
  std::vector<std::vector<std::string>> steps = {{"ip", "link", "add", br, "type", "bridge"}};
  std::vector<std::string> addresses;
  for (const auto& port : ports) {
    std::string port_name = port.network->host_if();
    if (!port.rename_to.empty()) {
      // A link must be down to be renamed.
      steps.push_back({"ip", "link", "set", port_name, "down"});
      steps.push_back({"ip", "link", "set", port_name, "name", port.rename_to});
      port_name = port.rename_to;
    }
    steps.push_back({"ip", "addr", "flush", "dev", port_name});
    steps.push_back({"ip", "link", "set", port_name, "master", br});
    steps.push_back({"ip", "link", "set", port_name, "up"});
    addresses.push_back(fmt::format("{}/{}", port.network->host_ip(), TestNetwork::kPrefixLen));
  }
  // Addresses go on the bridge only after every port is flushed and joined.
  for (const auto& address : addresses) steps.push_back({"ip", "addr", "add", address, "dev", br});
  steps.push_back({"ip", "link", "set", br, "up"});
  for (const auto& step : steps) {
    if (auto done = run_checked(step); !done) return std::unexpected(done.error());
  }
  return bridge;
}

// Emptying the source's name leaves one object to delete the bridge.
LanBridge::LanBridge(LanBridge&& other) noexcept : name_(std::exchange(other.name_, {})) {}

LanBridge::~LanBridge() {
  if (!name_.empty()) run_command({"ip", "link", "del", name_});
}

}  // namespace mp::test

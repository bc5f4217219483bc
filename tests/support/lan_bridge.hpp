#pragma once

#include <string>
#include <vector>

#include "support/netns.hpp"
#include "utils/error.hpp"

namespace mp::test {

// One port of a LanBridge: the host end of a test network, renamed first when `rename_to` is
// not empty (a name with "wlan" in it makes the port an access point's to the daemon).
struct BridgePort {
  const TestNetwork* network = nullptr;
  std::string rename_to;
};

// A router's LAN bridge on the host, the daemon's --iface: the host ends of test networks are
// its ports, and their addresses move to the bridge, so each namespace device still reaches
// its own host_ip(). Deleted with the object; the ports go with their namespaces.
class LanBridge {
 public:
  static Result<LanBridge> create(std::string name, const std::vector<BridgePort>& ports);

  LanBridge(LanBridge&& other) noexcept;
  LanBridge& operator=(LanBridge&&) = delete;
  LanBridge(const LanBridge&) = delete;
  ~LanBridge();

  const std::string& name() const { return name_; }

 private:
  explicit LanBridge(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

}  // namespace mp::test

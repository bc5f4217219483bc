#include "device/system_access.hpp"

namespace mp {

SystemAccess real_system_access() {
  return SystemAccess{[](const std::vector<std::string>& argv) { return run_command(argv); },
                      "/sys/class/net"};
}

}  // namespace mp

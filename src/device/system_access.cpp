/*
 * Builds the production SystemAccess, whose command runner forwards each argv to run_command with
 * the shared runner.
 */
#include "device/system_access.hpp"

namespace mp {

SystemAccess real_system_access(std::shared_ptr<RunningCommands> running) {
  return SystemAccess{[running = std::move(running)](const std::vector<std::string>& argv) {
                        return run_command(*running, argv);
                      },
                      "/sys/class/net"};
}

}  // namespace mp

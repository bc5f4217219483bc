#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/child_process.hpp"
#include "utils/running_commands.hpp"

namespace mp {

// How the device code reaches the system: the command runner and the root of the network
// class directory. Tests hand in captured outputs and a directory tree of their own.
struct SystemAccess {
  std::function<CommandOutput(const std::vector<std::string>&)> run;
  std::filesystem::path sys_class_net = "/sys/class/net";
};

// Real commands (with the shared runner's time limit, entered in `running`) and the real
// /sys/class/net.
SystemAccess real_system_access(std::shared_ptr<RunningCommands> running);

}  // namespace mp

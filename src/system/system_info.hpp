#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/interface_address.hpp"

namespace mp {

class RunningCommands;

// The facts of the start-up report. Gathering never fails: each fact has a fallback.
struct SystemInfo {
  std::string version;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string working_dir;  // empty when unreadable or not UTF-8
  std::string os;
  std::string arch;
  std::string ip = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string kernel = "unknown";
  std::string hostname = "unknown";
  std::string load = "unknown";
  std::uint64_t memory_mib = 0;
  std::uint64_t cpu_cores = 1;
  std::string cpu_model = "Unknown CPU";
};

// The first three tokens of /proc/loadavg joined by blanks (the whole trimmed text when it
// has fewer).
std::string parse_load_average(std::string_view loadavg);

// The "MemTotal:" kB figure of /proc/meminfo in MiB; 0 without such a line.
std::uint64_t parse_memory_mib(std::string_view meminfo);

// The first "model name\t: " or "Hardware\t: " line of /proc/cpuinfo, trimmed.
std::optional<std::string> parse_cpu_model(std::string_view cpuinfo);

// The OPENWRT_* pairs of /etc/os-release in file order, one pair of double quotes removed.
std::vector<std::pair<std::string, std::string>> parse_openwrt_identifiers(
    std::string_view os_release);

// Reads the sources (files, `uname -sr`, `hostname`). `interface` is the address validation
// found. Runs commands, entered in `running` so that a stop during start-up ends them: call it
// off the runtime.
SystemInfo gather_system_info(RunningCommands& running,
                              const std::optional<InterfaceIpv4>& interface);

}  // namespace mp

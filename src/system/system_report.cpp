/*
 * Turns SystemInfo and the options into the ordered lines of the start-up report, each with its
 * log level, and logs them. system_report_lines does no I/O: the os-release text and the data
 * directory check come in as arguments. log_system_report gathers those from the file system, then
 * logs each line in order under the system logger.
 */
#include "system/system_report.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "utils/files.hpp"
#include "utils/log.hpp"

namespace mp {

std::vector<ReportLine> system_report_lines(const SystemInfo& info, const Options& options,
                                            const std::optional<std::string>& os_release,
                                            bool data_dir_exists) {
  constexpr auto kWarn = spdlog::level::warn;
  const auto& common = options.common;
  const auto& traffic = options.traffic;
  std::vector<ReportLine> lines;
  // Lines default to info; only the non-root line and the missing data directory line pass kWarn.
  auto add = [&](std::string text, spdlog::level::level_enum level = spdlog::level::info) {
    lines.push_back(ReportLine{level, std::move(text)});
  };

  add(fmt::format("marrowtide-pellmoray v{} started", info.version));
  add(fmt::format("Host: {} (uid={}, gid={})", info.hostname, info.uid, info.gid));
  add(fmt::format("OS: {}", info.os));
  add(fmt::format("Kernel: {}", info.kernel));
  add(fmt::format("Arch: {}", info.arch));
  add(fmt::format("CPU: {} ({} cores)", info.cpu_model, info.cpu_cores));
  add(fmt::format("Memory: {} MiB", info.memory_mib));
  add(fmt::format("Load: {}", info.load));
  add(fmt::format("Working directory: {}", info.working_dir));
  // Any non-zero effective uid gets the warning.
  if (info.uid != 0) add("It is recommended to run as root to enable eBPF capabilities", kWarn);
  add(fmt::format("Listening port: {}", common.port));
  add(fmt::format("Data directory: {}", common.data_dir));
  add(fmt::format("Log level: {}", common.log_level));
  // The retention shown is the traffic realtime window, printed even when traffic monitoring is
  // off.
  add(fmt::format("Retention seconds: {}", traffic.traffic_realtime_window));
  add(fmt::format("Interface: {} (IP: {}, Mask: {})", common.iface, info.ip, info.mask));

  const bool modules[] = {traffic.enable_traffic, options.dns.enable_dns,
                          options.connection.enable_connection};
  // Example: traffic and DNS on, connection off gives "Enabled monitoring modules (2):" followed
  // by two bullet lines, always in the order traffic, DNS, connection.
  const auto enabled = std::count(std::begin(modules), std::end(modules), true);
  if (enabled == 0) {
    add("Enabled monitoring modules: None");
  } else {
    add(fmt::format("Enabled monitoring modules ({}):", enabled));
    if (traffic.enable_traffic) {
      add(fmt::format("  \u2022 Traffic monitoring (retention: {}s)",
                      traffic.traffic_realtime_window));
    }
    if (options.dns.enable_dns) add("  \u2022 DNS monitoring");
    if (options.connection.enable_connection) add("  \u2022 Connection statistics monitoring");
  }
  // The flush line needs both traffic monitoring and the flush flag on.
  if (traffic.enable_traffic && traffic.traffic_neighbor_flush_enable) {
    add(fmt::format("Traffic neighbor flush enabled (interval: {}s)",
                    traffic.traffic_neighbor_flush_interval));
  }

  if (os_release) {
    const auto pairs = parse_openwrt_identifiers(*os_release);
    // A readable os-release without OPENWRT_ pairs adds no heading.
    if (!pairs.empty()) {
      add("OpenWrt identifiers (/etc/os-release):");
      for (const auto& [key, value] : pairs) add(fmt::format("{}=\"{}\"", key, value));
    }
  }
  if (!data_dir_exists) {
    add(fmt::format("Data directory does not exist and will be created during runtime: {}",
                    common.data_dir),
        kWarn);
  }
  return lines;
}

void log_system_report(const SystemInfo& info, const Options& options) {
  struct stat status {};
  // Any stat failure, including a permission error on a parent directory, counts as not existing
  // and yields the warning line.
  const bool data_dir_exists = ::stat(options.common.data_dir.c_str(), &status) == 0;
  auto os_release = read_utf8_file("/etc/os-release", kDefaultFileLimit, Links::follow);
  const auto lines = system_report_lines(
      info, options, os_release ? std::optional(std::move(*os_release)) : std::nullopt,
      data_dir_exists);
  const auto logger = logging::get(logging::kSystem);
  for (const auto& line : lines) logger->log(line.level, "{}", line.text);
}

}  // namespace mp

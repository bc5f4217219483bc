/*
 * Collects the facts of the start-up report and parses the /proc texts into SystemInfo. The facts
 * come from compile-time macros, process calls, /proc and /etc files and two commands.
 * gather_system_info fills each field from its source; where a source fails, the field keeps its
 * SystemInfo default. Kernel text and host name try several sources in turn. The parse_* functions
 * take text rather than a file, so they work on any given string.
 */
#include "system/system_info.hpp"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "config/options.hpp"
#include "utils/child_process.hpp"
#include "utils/cpu_count.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

// Decided when compiling, so it names the build target, not the machine the binary later runs on.
std::string build_os() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__)
  return "mips";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string working_directory() {
  // getcwd fails for a path longer than this buffer, which yields an empty string just like an
  // unreadable directory; resizing to the C-string length then drops the unused NUL padding.
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "";
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return is_valid_utf8(buffer) ? buffer : "";
}

// A command's trimmed output; none when it cannot be started or its output is not UTF-8.
// The exit status is deliberately not looked at.
std::optional<std::string> command_text(RunningCommands& running,
                                        const std::vector<std::string>& argv) {
  const auto output = run_command(running, argv);
  if (!output.started || output.stdout_text.find("\xEF\xBF\xBD") != std::string::npos) {
    return std::nullopt;
  }
  return std::string(trim(output.stdout_text));
}

std::string kernel_text(RunningCommands& running) {
  // Sources in order: the uname command, then the first line of /proc/version, then "unknown".
  if (auto uname = command_text(running, {"uname", "-sr"})) return *uname;
  return read_first_line("/proc/version", Links::follow).value_or("unknown");
}

std::string host_name(RunningCommands& running) {
  // The kernel's hostname file first, then /etc/hostname, so the hostname command runs only when
  // both files fail.
  if (auto name = read_first_line("/proc/sys/kernel/hostname", Links::follow)) return *name;
  if (auto name = read_first_line("/etc/hostname", Links::follow)) return *name;
  return command_text(running, {"hostname"}).value_or("unknown");
}

}  // namespace

std::string parse_load_average(std::string_view loadavg) {
  const auto tokens = split_whitespace(loadavg);
  // Example: "0.12 0.30 0.25 1/123 4567" gives "0.12 0.30 0.25"; a text with only two tokens comes
  // back whole, trimmed.
  if (tokens.size() < 3) return std::string(trim(loadavg));
  return fmt::format("{} {} {}", tokens[0], tokens[1], tokens[2]);
}

std::uint64_t parse_memory_mib(std::string_view meminfo) {
  for (const auto line : split_lines(meminfo)) {
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:". Example: "MemTotal:  2048000 kB" gives 2048000 KiB, and
    // 2048000 / 1024 = 2000 MiB, rounded down; an unparsable number gives 0 and only the first
    // MemTotal line is looked at.
    const auto tokens = split_whitespace(line.substr(9));
    if (tokens.empty()) return 0;
    const auto kib = parse_integer<std::uint64_t>(tokens.front());
    return kib ? *kib / 1024 : 0;
  }
  return 0;
}

std::optional<std::string> parse_cpu_model(std::string_view cpuinfo) {
  for (const auto line : split_lines(cpuinfo)) {
    // The prefixes include the tab and colon exactly, and the first line matching either one wins.
    for (const std::string_view prefix : {"model name\t: ", "Hardware\t: "}) {
      if (line.starts_with(prefix)) return std::string(trim(line.substr(prefix.size())));
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_openwrt_identifiers(
    std::string_view os_release) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto raw : split_lines(os_release)) {
    const auto line = trim(raw);
    // Only lines beginning with OPENWRT_ after trimming count, and one without '=' is skipped.
    // Example: OPENWRT_RELEASE="x y" gives the pair (OPENWRT_RELEASE, x y), while a value that is
    // a lone quote character stays as it is.
    if (line.empty() || line.starts_with('#') || !line.starts_with("OPENWRT_")) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto value = trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    pairs.emplace_back(std::string(line.substr(0, equals)), std::string(value));
  }
  return pairs;
}

SystemInfo gather_system_info(RunningCommands& running,
                              const std::optional<InterfaceIpv4>& interface) {
  SystemInfo info;
  info.version = kVersionText;
  info.uid = ::geteuid();
  info.gid = ::getegid();
  info.working_dir = working_directory();
  info.os = build_os();
  info.arch = build_arch();
  if (interface) {
    info.ip = format_ipv4(interface->address);
    info.mask = format_ipv4(interface->netmask);
  }
  info.kernel = kernel_text(running);
  info.hostname = host_name(running);
  if (auto loadavg = read_utf8_file("/proc/loadavg", kDefaultFileLimit, Links::follow))
    info.load = parse_load_average(*loadavg);
  if (auto meminfo = read_utf8_file("/proc/meminfo", kDefaultFileLimit, Links::follow))
    info.memory_mib = parse_memory_mib(*meminfo);
  info.cpu_cores = available_cpu_count();
  // An unreadable /proc/cpuinfo leaves the default, and a readable one without a model line sets
  // the same text.
  if (auto cpuinfo = read_utf8_file("/proc/cpuinfo", kDefaultFileLimit, Links::follow)) {
    info.cpu_model = parse_cpu_model(*cpuinfo).value_or("Unknown CPU");
  }
  return info;
}

}  // namespace mp

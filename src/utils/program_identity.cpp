#include "utils/program_identity.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace mp {
namespace {

// The executable behind a /proc/<pid>/exe link, without the mark the kernel adds once the
// file has been removed or replaced.
std::string executable_behind(const std::string& link, std::error_code& ec) {
  constexpr std::string_view kReplaced = " (deleted)";
  auto path = std::filesystem::read_symlink(link, ec).native();
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return path;
}

// The command name the kernel keeps for a process (its executable's file name, cut to 15
// bytes), which anyone may read; none when the process is gone.
std::optional<std::string> command_name(const std::string& process_dir) {
  std::ifstream in(process_dir + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

}  // namespace

bool may_run_this_program(pid_t pid) {
  const auto process_dir = fmt::format("/proc/{}", pid);
  std::error_code ec;
  const auto ours = executable_behind("/proc/self/exe", ec);
  if (ec) return true;  // cannot tell
  const auto theirs = executable_behind(process_dir + "/exe", ec);
  if (!ec) return theirs == ours;
  if (ec != std::errc::permission_denied) return false;  // gone, a zombie or a kernel thread
  // Another user's process, or one outside our reach: its command name still tells another
  // program apart.
  const auto our_name = command_name("/proc/self");
  const auto their_name = command_name(process_dir);
  if (!their_name) return false;
  return !our_name || *their_name == *our_name;
}

}  // namespace mp

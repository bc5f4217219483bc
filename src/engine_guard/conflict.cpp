/*
 * Detects another traffic engine aimed at our interface by reading each process's /proc cmdline. A
 * process matches when the base name of its program is a known engine and its arguments name the
 * same interface. The watcher repeats that scan on a blocking lane every 5 s until shutdown, and
 * triggers the shutdown itself on the first conflict it finds.
 */
#include "engine_guard/conflict.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_wait.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

// The last path component of the program argument, ignoring trailing slashes and "."
// components; the whole argument when it ends in ".." or names the root.
std::string_view command_base_name(std::string_view argument) {
  std::string_view last;
  std::size_t start = 0;
  // The <= lets a trailing piece be examined; start passes size only after the final component.
  while (start <= argument.size()) {
    auto end = argument.find('/', start);
    if (end == std::string_view::npos) end = argument.size();
    const auto piece = argument.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  // For example, "/usr/sbin/eqosd/" gives "eqosd", "./velnor" gives "velnor", and both "/" and
  // "a/.." return the argument unchanged.
  if (last.empty() || last == "..") return argument;
  return last;
}

std::vector<std::string> split_arguments(std::string_view cmdline) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start <= cmdline.size()) {
    auto end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    // cmdline separates arguments with NULs and ends with one; empty pieces are skipped, so
    // "eqosd\0--iface\0br-lan\0" gives three arguments.
    if (end > start) arguments.emplace_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

std::string format_conflict(const TrafficEngineConflict& conflict) {
  return fmt::format("{} process {} already targets interface '{}'", conflict.name, conflict.pid,
                     conflict.iface);
}

std::optional<std::string> engine_targeting(const std::vector<std::string>& arguments,
                                            std::string_view iface) {
  if (arguments.empty()) return std::nullopt;
  const auto name = command_base_name(arguments.front());
  std::string label;
  if (name == "eqos" || name == "eqosd") {
    label = "eQoS";
  } else if (name == "velnor") {
    label = "Velnor";
  } else {
    return std::nullopt;
  }
  const auto joined = fmt::format("--iface={}", iface);
  // Matches both "--iface=X" and "--iface X" exactly; "--iface=br-lan0" does not target "br-lan".
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == joined) return label;
    if (arguments[i] == "--iface" && i + 1 < arguments.size() && arguments[i + 1] == iface) {
      return label;
    }
  }
  return std::nullopt;
}

std::optional<TrafficEngineConflict> detect_conflicting_engine(std::string_view iface) {
  return detect_conflicting_engine_in("/proc", iface, static_cast<std::uint32_t>(::getpid()));
}

std::optional<TrafficEngineConflict> detect_conflicting_engine_in(
    const std::filesystem::path& proc_root, std::string_view iface, std::uint32_t own_pid) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(proc_root, ec);
  // A listing error ends the scan with no conflict, even one that stops it part way.
  if (ec) return std::nullopt;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) return std::nullopt;
    const auto name = entries->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    const auto pid = parse_integer<std::uint32_t>(name);
    // Non-numeric entries such as "self" are skipped, and so is our own pid.
    if (!pid || *pid == own_pid) continue;
    const auto cmdline = read_file_bytes(entries->path() / "cmdline");
    // A process that exited mid-scan has no readable cmdline and is skipped; a kernel thread's
    // empty cmdline yields no arguments and no match.
    if (!cmdline || !is_valid_utf8(*cmdline)) continue;
    if (auto label = engine_targeting(split_arguments(*cmdline), iface)) {
      return TrafficEngineConflict{std::move(*label), std::string(iface), *pid};
    }
  }
  return std::nullopt;
}

asio::awaitable<void> run_engine_guard_watcher(std::string iface,
                                               std::shared_ptr<ShutdownNotifier> notifier,
                                               std::shared_ptr<BlockingPool> lane) {
  const TaskWait wait(co_await asio::this_coro::executor, *notifier);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), std::chrono::seconds(5),
                         MissedTicks::skip);
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    // A false tick means shutdown was requested while waiting.
    if (!ticked) co_return;
    if (auto conflict =
            co_await run_blocking(*lane, [&] { return detect_conflicting_engine(iface); })) {
      logging::get(logging::kEngineGuard)
          ->error("runtime traffic-engine conflict detected; stopping safely: {}",
                  format_conflict(*conflict));
      // Requests the orderly stop once and then ends, so the same conflict is never reported
      // twice.
      notifier->notify();
      co_return;
    }
  }
}

}  // namespace mp

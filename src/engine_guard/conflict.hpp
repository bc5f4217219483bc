#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

namespace mp {

class ShutdownNotifier;
class BlockingPool;

// Another traffic engine found working on our interface.
struct TrafficEngineConflict {
  std::string name;  // "eQoS" or "Velnor"
  std::string iface;
  std::uint32_t pid = 0;
};

// "eQoS process 812 already targets interface 'br-lan'"
std::string format_conflict(const TrafficEngineConflict& conflict);

// The engine label for a command line (its arguments, in order) that targets `iface`, or none.
std::optional<std::string> engine_targeting(const std::vector<std::string>& arguments,
                                            std::string_view iface);

// Scans the process table for another engine on `iface`, skipping `own_pid`. A process table
// that cannot be listed, or a process that vanishes mid-scan, counts as no conflict.
std::optional<TrafficEngineConflict> detect_conflicting_engine(std::string_view iface);
std::optional<TrafficEngineConflict> detect_conflicting_engine_in(
    const std::filesystem::path& proc_root, std::string_view iface, std::uint32_t own_pid);

// Checks at once and then every 5 s; on a conflict logs it and requests the orderly stop.
// Returns when notified or after reporting a conflict. The scan of /proc runs on `lane`.
asio::awaitable<void> run_engine_guard_watcher(std::string iface,
                                               std::shared_ptr<ShutdownNotifier> notifier,
                                               std::shared_ptr<BlockingPool> lane);

}  // namespace mp

/*
 * Keeps the IPv6 subnet map in step with the interface's addresses. read_ipv6_prefixes runs `ip -6
 * addr show` and parses its output. The watcher runs that read on the blocking pool once per tick
 * and compares the result with `last_applied`, a list that lives only in the coroutine. When the
 * prefixes differ, it rewrites the map slots through a writer bound to the map's fd.
 */
#include "ebpf/ipv6_watcher.hpp"

#include <asio/this_coro.hpp>

#include "ebpf/map_view.hpp"
#include "ebpf/subnet_maps.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "runtime/task_wait.hpp"
#include "utils/child_process.hpp"
#include "utils/log.hpp"

namespace mp {

std::optional<std::vector<Ipv6Prefix>> read_ipv6_prefixes(RunningCommands& running,
                                                          const std::string& iface) {
  const auto output = run_command(running, {"ip", "-6", "addr", "show", iface});
  // A command that did not start, timed out or exited nonzero is never parsed, even if it printed
  // something.
  if (!output.started || output.timed_out || output.exit_code != 0) return std::nullopt;
  return parse_ipv6_prefixes(output.stdout_text);
}

asio::awaitable<void> watch_ipv6_addresses(OwnedFd ipv6_map, std::string iface,
                                           std::vector<Ipv6Prefix> last_applied,
                                           std::shared_ptr<BlockingPool> blocking,
                                           std::shared_ptr<ShutdownNotifier> notifier,
                                           std::chrono::milliseconds period) {
  const auto log = logging::get(logging::kCommand);
  const MapView<std::uint32_t, Ipv6SubnetEntry> map(ipv6_map.get(), "WEMB_IPV6_NET", kSubnetSlots);
  // Captures `map` by reference, which holds because both live in the coroutine frame until it
  // returns.
  const Ipv6SlotWriter write = [&](std::uint32_t slot, const Ipv6SubnetEntry& entry) {
    return map.update(slot, entry);
  };
  const TaskWait wait(co_await asio::this_coro::executor, *notifier);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), period, MissedTicks::skip);
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    if (!ticked) co_return;
    // Copies the name and the pool's command table into the task, so the blocking thread never
    // touches the coroutine's locals.
    auto read = [iface, running = blocking->commands()] {
      return read_ipv6_prefixes(*running, iface);
    };
    const auto outcome = co_await run_blocking_or_stop(*blocking, *notifier, std::move(read));
    // An empty outcome means the stop won the race.
    if (!outcome) co_return;
    const auto& current = *outcome;
    if (!current) {
      log->debug("Could not read the IPv6 addresses of {}; keeping the applied prefixes", iface);
      continue;
    }
    if (!ipv6_prefixes_changed(last_applied, *current)) continue;
    log->info("IPv6 addresses of {} changed, reconfiguring subnet info maps...", iface);
    if (auto written = configure_ipv6_subnets(write, *current); !written) {
      log->warn("Failed to reconfigure IPv6 subnet info: {}", format_error_inline(written.error()));
      continue;
    }
    last_applied = *current;
  }
}

}  // namespace mp

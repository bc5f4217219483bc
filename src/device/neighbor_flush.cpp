/*
 * Periodically empties the IPv4 and IPv6 neighbour tables of one interface.
 * spawn_neighbor_flush_task builds the real system access from the pool's command runner and
 * starts run_neighbor_flush_task. That coroutine waits for each tick or shutdown and runs
 * flush_neighbor_tables on the blocking pool.
 */
#include "device/neighbor_flush.hpp"

#include <chrono>

#include <asio/this_coro.hpp>

#include "runtime/task_wait.hpp"
#include "utils/log.hpp"

namespace mp {

void flush_neighbor_tables(const std::string& iface, const SystemAccess& system) {
  auto log = logging::get(logging::kCommand);
  const auto v4 = system.run({"ip", "-4", "neigh", "flush", "dev", iface});
  // A failed IPv4 flush is only logged; the IPv6 flush below is still attempted.
  if (!v4.started || v4.exit_code != 0) log->warn("ip -4 neigh flush dev {} failed", iface);
  const auto v6 = system.run({"ip", "-6", "neigh", "flush", "dev", iface});
  if (!v6.started || v6.exit_code != 0) log->warn("ip -6 neigh flush dev {} failed", iface);
  // This debug line is written even when one or both flushes failed.
  log->debug("Neighbor table flushed for {}", iface);
}

asio::awaitable<void> run_neighbor_flush_task(std::string iface, std::uint32_t period_seconds,
                                              std::shared_ptr<ShutdownNotifier> notifier,
                                              std::shared_ptr<BlockingPool> pool,
                                              SystemAccess system) {
  const TaskWait wait(co_await asio::this_coro::executor, *notifier);
  // The first flush comes one period after the start.
  const std::chrono::seconds period(period_seconds);
  // Example: with period_seconds 300, the first tick is 300 s after start. With skip, ticks that
  // passed during a long flush are dropped rather than fired in a burst.
  IntervalSchedule ticks(std::chrono::steady_clock::now() + period, period, MissedTicks::skip);
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    // tick() yields false once the notifier signals shutdown.
    if (!ticked) {
      logging::get(logging::kCommand)
          ->info("Neighbor flush task received shutdown signal, stopping...");
      co_return;
    }
    // system.run blocks, so the flush runs on the pool. The lambda captures by reference, and the
    // coroutine stays suspended until the lambda finishes.
    co_await run_blocking(*pool, [&] { flush_neighbor_tables(iface, system); });
  }
}

TaskHandle spawn_neighbor_flush_task(asio::any_io_executor executor, std::string iface,
                                     std::uint32_t period_seconds,
                                     std::shared_ptr<ShutdownNotifier> notifier,
                                     std::shared_ptr<BlockingPool> pool) {
  // Commands run through the pool's shared runner, which applies its time limit.
  auto system = real_system_access(pool->commands());
  return spawn_task(executor, "neighbor flush",
                    run_neighbor_flush_task(std::move(iface), period_seconds, std::move(notifier),
                                            std::move(pool), std::move(system)));
}

}  // namespace mp

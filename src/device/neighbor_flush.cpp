#include "device/neighbor_flush.hpp"

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "runtime/interval_timer.hpp"
#include "utils/log.hpp"

namespace mp {

using namespace asio::experimental::awaitable_operators;

void flush_neighbor_tables(const std::string& iface, const SystemAccess& system) {
  auto log = logging::get(logging::kCommand);
  const auto v4 = system.run({"ip", "-4", "neigh", "flush", "dev", iface});
  if (!v4.started || v4.exit_code != 0) log->warn("ip -4 neigh flush dev {} failed", iface);
  const auto v6 = system.run({"ip", "-6", "neigh", "flush", "dev", iface});
  if (!v6.started || v6.exit_code != 0) log->warn("ip -6 neigh flush dev {} failed", iface);
  log->debug("Neighbor table flushed for {}", iface);
}

asio::awaitable<void> run_neighbor_flush_task(std::string iface, std::uint32_t period_seconds,
                                              std::shared_ptr<ShutdownNotifier> notifier,
                                              std::shared_ptr<BlockingPool> pool,
                                              SystemAccess system) {
  IntervalTimer interval(co_await asio::this_coro::executor, std::chrono::seconds(period_seconds),
                         MissedTicks::skip);
  // The first tick is due at once; taking it here puts the first flush one period away.
  co_await interval.tick();
  for (;;) {
    auto woke = co_await (interval.tick() || notifier->wait());
    if (woke.index() == 1) {
      logging::get(logging::kCommand)
          ->info("Neighbor flush task received shutdown signal, stopping...");
      co_return;
    }
    co_await run_blocking(*pool, [&] { flush_neighbor_tables(iface, system); });
  }
}

TaskHandle spawn_neighbor_flush_task(asio::any_io_executor executor, std::string iface,
                                     std::uint32_t period_seconds,
                                     std::shared_ptr<ShutdownNotifier> notifier,
                                     std::shared_ptr<BlockingPool> pool) {
  return spawn_task(executor, "neighbor flush",
                    run_neighbor_flush_task(std::move(iface), period_seconds, std::move(notifier),
                                            std::move(pool), real_system_access()));
}

}  // namespace mp

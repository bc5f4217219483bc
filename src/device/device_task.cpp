#include "device/device_task.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "device/device_manager.hpp"
#include "device/neighbor_event.hpp"
#include "device/topology.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "runtime/interval_timer.hpp"
#include "utils/http_post.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

using namespace asio::experimental::awaitable_operators;

void emit_events(asio::any_io_executor executor, const std::shared_ptr<BlockingPool>& pool,
                 const std::shared_ptr<const HttpClient>& client, const std::string& url,
                 std::vector<NeighborEvent> events) {
  for (auto& event : events) {
    // Each event is its own task so a slow endpoint never holds up the next cycle.
    asio::co_spawn(
        executor,
        [pool, client, url, event = std::move(event)]() -> asio::awaitable<void> {
          co_await run_blocking(*pool, [&] { send_neighbor_event(*client, url, event); });
        },
        [](std::exception_ptr failure) {
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            logging::get(logging::kDevice)->warn("Traffic event export failed: {}", e.what());
          }
        });
  }
}

}  // namespace

asio::awaitable<void> device_manager_task(std::optional<std::string> event_url,
                                          std::chrono::seconds period,
                                          std::shared_ptr<DeviceManager> manager,
                                          std::shared_ptr<ShutdownNotifier> notifier,
                                          std::shared_ptr<BlockingPool> pool, SystemAccess system,
                                          std::shared_ptr<const Clock> clock) {
  auto log = logging::get(logging::kDevice);
  auto executor = co_await asio::this_coro::executor;
  IntervalTimer interval(executor, period, MissedTicks::burst);

  std::shared_ptr<const HttpClient> client;
  if (auto created = HttpClient::create(kEventPostTimeout)) {
    client = std::move(*created);
  } else {
    log->warn("Traffic event export disabled: {}", created.error().message());
  }
  if (event_url) {
    log->debug("Traffic event notifier enabled: {} (interval {}s)", redact_url(*event_url),
               period.count());
  }

  co_await run_blocking(*pool, [&] { discover_topology(*manager, system); });
  for (;;) {
    auto woke = co_await (interval.tick() || notifier->wait());
    if (woke.index() == 1) {
      log->info("Device manager background task received shutdown signal, stopping...");
      co_return;
    }
    co_await run_blocking(*pool, [&] { discover_topology(*manager, system); });

    // The refresh runs commands; the stop does not wait for them (the refresh then finishes on
    // its lane and its events are dropped).
    auto refresh = [manager, system, clock] {
      return refresh_and_detect_changes(*manager, system, *clock);
    };
    auto outcome = co_await run_blocking_or_stop(*pool, *notifier, std::move(refresh));
    if (!outcome) {
      log->info("Device refresh cancelled by shutdown signal");
      co_return;
    }
    auto& events = *outcome;
    if (!events) {
      log->warn("Failed to refresh devices: {}", format_error_inline(events.error()));
      continue;
    }
    if (!event_url || !client) continue;
    log->debug("Neighbor refresh generated {} event(s)", events->size());
    if (events->empty()) continue;
    log->debug("Emitting {} neighbor event(s) to {}", events->size(), redact_url(*event_url));
    emit_events(executor, pool, client, *event_url, std::move(*events));
  }
}

}  // namespace mp

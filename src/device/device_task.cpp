/*
 * Runs the periodic device loop as a coroutine: each tick it learns the topology, refreshes the
 * device table on the blocking pool and hands the resulting online/offline events to an
 * EventPostQueue. The HTTP client is made once. Without it, or without a URL, refreshes still run
 * but no event leaves. Shutdown is checked both while waiting for a tick and while a refresh runs.
 */
#include "device/device_task.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "device/device_manager.hpp"
#include "device/event_post_queue.hpp"
#include "device/neighbor_event.hpp"
#include "device/topology.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "runtime/task_wait.hpp"
#include "utils/http_post.hpp"
#include "utils/log.hpp"

namespace mp {

asio::awaitable<void> device_manager_task(std::optional<std::string> event_url,
                                          std::chrono::seconds period,
                                          std::shared_ptr<DeviceManager> manager,
                                          std::shared_ptr<ShutdownNotifier> notifier,
                                          std::shared_ptr<BlockingPool> pool,
                                          std::shared_ptr<BlockingPool> event_lane,
                                          SystemAccess system, std::shared_ptr<const Clock> clock) {
  auto log = logging::get(logging::kDevice);
  auto executor = co_await asio::this_coro::executor;
  const TaskWait wait(executor, *notifier);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), period, MissedTicks::burst);

  std::shared_ptr<const HttpClient> client;
  if (auto created = HttpClient::create(kEventPostTimeout)) {
    client = std::move(*created);
  } else {
    log->warn("Traffic event export disabled: {}", created.error().message());
  }
  std::optional<EventPostQueue> posts;
  if (event_url) {
    log->debug("Traffic event notifier enabled: {} (interval {}s)", redact_url(*event_url),
               period.count());
    // Without a client the queue is never made, so `posts` stays empty and every cycle ends after
    // its refresh.
    if (client) posts.emplace(std::move(event_lane), client, *event_url);
  }

  co_await run_blocking(*pool, [&] { discover_topology(*manager, system); });
  for (;;) {
    const bool ticked = co_await wait.tick(ticks);
    if (!ticked) {
      log->info("Device manager background task received shutdown signal, stopping...");
      co_return;
    }
    co_await run_blocking(*pool, [&] { discover_topology(*manager, system); });

    // The refresh runs commands; the stop does not wait for them (it ends them, the refresh
    // then fails on its lane and its result is dropped).
    auto refresh = [manager, system, clock] {
      return refresh_and_detect_changes(*manager, system, *clock);
    };
    auto outcome = co_await run_blocking_or_stop(*pool, *notifier, std::move(refresh));
    // An empty outcome means the notifier fired before the refresh finished; its result is never
    // read.
    if (!outcome) {
      log->info("Device refresh cancelled by shutdown signal");
      co_return;
    }
    auto& events = *outcome;
    // A failed refresh skips only this cycle; the loop goes back to waiting for the next tick.
    if (!events) {
      log->warn("Failed to refresh devices: {}", format_error_inline(events.error()));
      continue;
    }
    if (!posts) continue;
    log->debug("Neighbor refresh generated {} event(s)", events->size());
    if (events->empty()) continue;
    log->debug("Emitting {} neighbor event(s) to {}", events->size(), redact_url(*event_url));
    // submit returns at once and the POSTs run on the event lane, so a slow endpoint does not
    // delay the next tick.
    posts->submit(std::move(*events));
  }
}

}  // namespace mp

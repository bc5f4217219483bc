#include "modules/dns/dns_task.hpp"

#include <atomic>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "ebpf/ring_buffer.hpp"
#include "modules/dns/ring_item.hpp"
#include "runtime/interval_timer.hpp"
#include "runtime/timer_period.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::milliseconds kDnsPollPeriod{10};

Result<EbpfRingBuffer> open_dns_reader(DnsContext& context) {
  if (!context.ring_buffer) return fail("the DNS ring buffer was not handed to the module");
  const OwnedFd ring = std::move(*context.ring_buffer);
  context.ring_buffer.reset();
  auto capture = std::make_shared<DnsCaptureContext>(DnsCaptureContext{
      .store = context.dns_queries,
      .hostname_bindings = context.hostname_bindings,
      .max_records = context.options.dns.dns_max_records,
      .find_device = [devices = context.devices](std::string_view ip) -> std::optional<MacAddress> {
        if (!devices) return std::nullopt;
        return devices->find(ip);
      },
  });
  // The reader keeps its own duplicate of the fd.
  return EbpfRingBuffer::open(ring.get(), [capture](std::span<const std::uint8_t> item) {
    handle_dns_ring_item(item, *capture);
  });
}

void drain_dns_ring(EbpfRingBuffer& reader) {
  const auto log = logging::get(logging::kMonitorDns);
  auto count = reader.consume();
  if (!count) {
    log->error("Failed to read the DNS ring buffer: {}", format_error_inline(count.error()));
    return;
  }
  if (*count > 0) log->debug("Processed {} packets in this batch", *count);
}

}  // namespace

asio::awaitable<Result<void>> run_dns_module(std::shared_ptr<DnsContext> dns,
                                             BlockingPool& drain_lane, BlockingPool& storage_lane,
                                             const ShutdownNotifier& stop) {
  DnsContext& context = *dns;
  const auto log = logging::get(logging::kMonitorDns);
  const auto executor = co_await asio::this_coro::executor;

  log->debug("Using pre-acquired DNS RingBuf map");
  auto reader = open_dns_reader(context);
  if (!reader) {
    logging::get(logging::kMonitor)
        ->error("DNS monitoring module error: {}", format_error_inline(reader.error()));
    co_return Result<void>{};
  }
  log->debug("DNS monitoring started, waiting for DNS packets...");

  const bool storage_enabled = context.options.dns.dns_enable_storage;
  IntervalTimer poll(executor, kDnsPollPeriod, MissedTicks::burst);
  std::optional<IntervalTimer> flush;
  if (storage_enabled) {
    flush.emplace(executor, timer_period_from_seconds(context.options.dns.dns_flush_interval),
                  MissedTicks::burst);
  }
  // A save still waiting for the storage lane takes its copy when it starts, so a second one
  // queued behind it would only write the same records again.
  auto save_queued = std::make_shared<std::atomic<bool>>(false);

  while (true) {
    std::size_t woke = 0;
    if (flush) {
      woke = (co_await (stop.wait() || poll.tick() || flush->tick())).index();
    } else {
      woke = (co_await (stop.wait() || poll.tick())).index();
    }
    if (woke == 0) break;
    if (woke == 1) {
      co_await run_blocking(drain_lane, [&] { drain_dns_ring(*reader); });
      continue;
    }
    log->debug("Periodic DNS records flush triggered");
    if (!save_queued->exchange(true)) {
      asio::post(storage_lane.executor(), [dns, save_queued] {
        save_queued->store(false);
        (void)save_dns_records(*dns);  // logged; the next save tries again
      });
    }
  }

  log->debug("DNS monitoring module received shutdown signal, stopping...");
  if (storage_enabled) {
    log->debug("Saving DNS records before shutdown...");
    // Behind any periodic save still on the lane, so the last word is this one.
    co_return co_await run_blocking(storage_lane, [&] { return save_dns_records(context); });
  }
  co_return Result<void>{};
}

}  // namespace mp

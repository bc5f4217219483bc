#include "modules/dns/dns_task.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ebpf/ring_buffer.hpp"
#include "modules/dns/ring_item.hpp"
#include "runtime/interval_timer.hpp"
#include "runtime/latch.hpp"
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

// The kernel wakes the ring's readers only once the ring is a quarter full; between ticks it
// stays quiet. This waiter drains at each such wakeup, on the drain lane beside the ticks. It
// runs on a strand of its own and is never raced with `||`: cancelling a wait from another of
// the runtime's threads while it completes is not safe. It ends when the stop (posted to its
// strand) cancels its wait.
class RingWakeups {
 public:
  // Nothing (the tick alone drains) when the map's fd cannot be duplicated.
  static std::unique_ptr<RingWakeups> open(const asio::any_io_executor& executor, int map_fd) {
    const int fd = ::fcntl(map_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      logging::get(logging::kMonitorDns)
          ->warn("DNS ring buffer wakeups unavailable, draining on the timer only: {}",
                 std::strerror(errno));
      return nullptr;
    }
    return std::unique_ptr<RingWakeups>(new RingWakeups(executor, fd));
  }

  void start(BlockingPool& drain_lane, EbpfRingBuffer& reader) {
    asio::co_spawn(strand_, run(drain_lane, reader), [this](std::exception_ptr) { ended_.set(); });
  }

  asio::awaitable<void> stop() {
    asio::post(strand_, [this] {
      stopping_ = true;
      ring_.cancel();
    });
    co_await ended_.wait();
  }

 private:
  RingWakeups(const asio::any_io_executor& executor, int fd)
      : strand_(asio::make_strand(executor)), ring_(strand_, fd), ended_(executor) {}

  asio::awaitable<void> run(BlockingPool& drain_lane, EbpfRingBuffer& reader) {
    while (!stopping_) {
      std::error_code error;
      co_await ring_.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, error));
      if (error || stopping_) break;
      co_await run_blocking(drain_lane, [&reader] { drain_dns_ring(reader); });
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::posix::stream_descriptor ring_;
  bool stopping_ = false;  // touched on the strand only
  Latch ended_;
};

}  // namespace

asio::awaitable<Result<void>> run_dns_module(std::shared_ptr<DnsContext> dns,
                                             BlockingPool& drain_lane, BlockingPool& storage_lane,
                                             const ShutdownNotifier& stop) {
  DnsContext& context = *dns;
  const auto log = logging::get(logging::kMonitorDns);
  const auto executor = co_await asio::this_coro::executor;

  log->debug("Using pre-acquired DNS RingBuf map");
  auto wakeups =
      context.ring_buffer ? RingWakeups::open(executor, context.ring_buffer->get()) : nullptr;
  auto reader = open_dns_reader(context);
  if (!reader) {
    logging::get(logging::kMonitor)
        ->error("DNS monitoring module error: {}", format_error_inline(reader.error()));
    co_return Result<void>{};
  }
  log->debug("DNS monitoring started, waiting for DNS packets...");
  if (wakeups) wakeups->start(drain_lane, *reader);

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
  if (wakeups) co_await wakeups->stop();
  if (storage_enabled) {
    log->debug("Saving DNS records before shutdown...");
    // Behind any periodic save still on the lane, so the last word is this one.
    co_return co_await run_blocking(storage_lane, [&] { return save_dns_records(context); });
  }
  co_return Result<void>{};
}

}  // namespace mp

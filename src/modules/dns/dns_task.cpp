#include "modules/dns/dns_task.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "ebpf/ring_buffer.hpp"
#include "modules/dns/ring_item.hpp"
#include "runtime/task_wait.hpp"
#include "runtime/timer_period.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

constexpr std::chrono::milliseconds kDnsPollPeriod{10};

std::shared_ptr<DnsCaptureContext> make_dns_capture(const DnsContext& context) {
  return std::make_shared<DnsCaptureContext>(DnsCaptureContext{
      .store = context.dns_queries,
      .hostname_bindings = context.hostname_bindings,
      .max_records = context.options.dns.dns_max_records,
      .devices = context.devices,
      .held = {},
  });
}

// The capture context is touched only by the drain, on its lane.
Result<EbpfRingBuffer> open_dns_reader(DnsContext& context,
                                       std::shared_ptr<DnsCaptureContext> capture) {
  if (!context.ring_buffer) return fail("the DNS ring buffer was not handed to the module");
  const OwnedFd ring = std::move(*context.ring_buffer);
  context.ring_buffer.reset();
  // The reader keeps its own duplicate of the fd.
  return EbpfRingBuffer::open(ring.get(), [capture](std::span<const std::uint8_t> item) {
    handle_dns_ring_item(item, *capture);
  });
}

void drain_dns_ring(EbpfRingBuffer& reader, DnsCaptureContext& capture) {
  const auto log = logging::get(logging::kMonitorDns);
  auto count = reader.consume();
  // A flood that ended still gets its count logged once its window has passed.
  capture.warnings.close_passed(RepeatedWarningLog::Clock::now());
  // Records held for a device table that landed since the last tick, and the builds now due;
  // also after a ring that could not be read.
  store_held_dns_records(capture);
  if (!count) {
    log->error("Failed to read the DNS ring buffer: {}", format_error_inline(count.error()));
    return;
  }
  if (*count > 0) log->debug("Processed {} packets in this batch", *count);
}

// The kernel wakes the ring's readers only once the ring is a quarter full; between ticks it
// stays quiet. This watch keeps a readiness wait armed on the DNS task's own loop; each wakeup
// sets its flag and wakes the task's timer, and the task drains at its next check, beside the
// 10 ms tick. The watch never touches the reader. Its pending wait holds it alive, so stop() only
// cancels the wait and lets the cancelled completion drop it.
class RingWakeups : public std::enable_shared_from_this<RingWakeups> {
 public:
  // Nothing (the tick alone drains) when the map's fd cannot be duplicated.
  static std::shared_ptr<RingWakeups> open(const asio::any_io_executor& loop, int map_fd,
                                           WakeTimer::Waker waker) {
    const int fd = ::fcntl(map_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      logging::get(logging::kMonitorDns)
          ->warn("DNS ring buffer wakeups unavailable, draining on the timer only: {}",
                 std::strerror(errno));
      return nullptr;
    }
    return std::make_shared<RingWakeups>(loop, fd, std::move(waker));
  }

  RingWakeups(const asio::any_io_executor& loop, int fd, WakeTimer::Waker waker)
      : ring_(loop, fd), waker_(std::move(waker)) {}

  void start() { arm(); }
  void stop() {
    stopping_.store(true);
    ring_.cancel();
  }
  // Whether the kernel woke the ring since the last call.
  bool take() { return ready_.exchange(false); }

 private:
  void arm() {
    ring_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const std::error_code& error) {
                       if (error || self->stopping_.load()) return;
                       self->ready_.store(true);
                       self->waker_.wake();
                       self->arm();
                     });
  }

  asio::posix::stream_descriptor ring_;
  WakeTimer::Waker waker_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace

asio::awaitable<Result<void>> run_dns_module(std::shared_ptr<DnsContext> dns,
                                             BlockingPool& drain_lane, BlockingPool& storage_lane,
                                             const ShutdownNotifier& stop) {
  DnsContext& context = *dns;
  const auto log = logging::get(logging::kMonitorDns);
  const auto executor = co_await asio::this_coro::executor;
  // The drain's tick, the periodic save and the ring's wakeups share this one wait; each keeps
  // its own deadline or flag, so none is ever taken by another.
  const TaskWait wait(executor, stop);

  log->debug("Using pre-acquired DNS RingBuf map");
  auto wakeups = context.ring_buffer
                     ? RingWakeups::open(executor, context.ring_buffer->get(), wait.waker())
                     : nullptr;
  const auto capture = make_dns_capture(context);
  auto reader = open_dns_reader(context, capture);
  if (!reader) {
    logging::get(logging::kMonitor)
        ->error("DNS monitoring module error: {}", format_error_inline(reader.error()));
    co_return Result<void>{};
  }
  log->debug("DNS monitoring started, waiting for DNS packets...");
  if (wakeups) wakeups->start();

  const bool storage_enabled = context.options.dns.dns_enable_storage;
  const auto started = std::chrono::steady_clock::now();
  IntervalSchedule poll(started, kDnsPollPeriod, MissedTicks::burst);
  // The first save is due at once, right after the start.
  std::optional<IntervalSchedule> flush;
  if (storage_enabled) {
    flush.emplace(started, timer_period_from_seconds(context.options.dns.dns_flush_interval),
                  MissedTicks::burst);
  }
  // A save still waiting for the storage lane takes its copy when it starts, so a second one
  // queued behind it would only write the same records again.
  auto save_queued = std::make_shared<std::atomic<bool>>(false);

  while (!wait.stopped()) {
    const auto now = std::chrono::steady_clock::now();
    // Both are taken before anything runs, so neither waits for the other's next round.
    const bool woken = wakeups && wakeups->take();
    const bool ticked = poll.take_due(now);
    const bool save_due = flush && flush->take_due(now);
    if (woken || ticked) {
      co_await run_blocking(drain_lane, [&] { drain_dns_ring(*reader, *capture); });
    }
    if (save_due) {
      log->debug("Periodic DNS records flush triggered");
      if (!save_queued->exchange(true)) {
        asio::post(storage_lane.executor(), [dns, save_queued] {
          save_queued->store(false);
          (void)save_dns_records(*dns);  // logged; the next save tries again
        });
      }
    }
    if (woken || ticked || save_due) continue;
    auto deadline = poll.next_deadline();
    if (flush) deadline = std::min(deadline, flush->next_deadline());
    co_await wait.sleep_until(deadline);
  }

  log->debug("DNS monitoring module received shutdown signal, stopping...");
  if (wakeups) wakeups->stop();
  if (storage_enabled) {
    // The records still held for a device table are stored before the last save takes its copy.
    co_await run_blocking(drain_lane, [&] { store_all_held_dns_records(*capture); });
    log->debug("Saving DNS records before shutdown...");
    // Behind any periodic save still on the lane, so the last word is this one.
    co_return co_await run_blocking(storage_lane, [&] { return save_dns_records(context); });
  }
  co_return Result<void>{};
}

}  // namespace mp

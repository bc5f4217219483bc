#include "utils/non_blocking_log_sink.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include "utils/log.hpp"

namespace mp::logging {
namespace {

// The terminal colours of the level names: those the log has always had.
std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "\033[37m";
    case spdlog::level::debug:
      return "\033[36m";
    case spdlog::level::info:
      return "\033[32m";
    case spdlog::level::warn:
      return "\033[33m\033[1m";
    case spdlog::level::err:
      return "\033[31m\033[1m";
    case spdlog::level::critical:
      return "\033[1m\033[41m";
    default:
      return "\033[m";
  }
}
constexpr std::string_view kColourReset = "\033[m";

// A blocking write to a pipe returns only once all of it is in; writing in pieces lets drain()
// see a slow reader's progress.
constexpr std::size_t kWritePiece = 16 * 1024;

void append(spdlog::memory_buf_t& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// How far a write got: the bytes it delivered, and whether that was all of them.
struct WriteOutcome {
  std::size_t written = 0;
  bool complete = false;
};

}  // namespace

void append_log_line(spdlog::formatter& formatter, const spdlog::details::log_msg& msg,
                     bool colours, spdlog::memory_buf_t& out) {
  msg.color_range_start = 0;
  msg.color_range_end = 0;
  spdlog::memory_buf_t line;
  formatter.format(msg, line);
  const std::string_view text(line.data(), line.size());
  if (!colours || msg.color_range_end <= msg.color_range_start) {
    append(out, text);
    return;
  }
  append(out, text.substr(0, msg.color_range_start));
  append(out, level_colour(msg.level));
  append(out, text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
  append(out, kColourReset);
  append(out, text.substr(msg.color_range_end));
}

// Lines between the threads that log and the writer. Lock order: the sink's mutex, then this.
struct NonBlockingLogSink::Queue {
  Queue(OwnedFd descriptor, bool colours, std::size_t capacity)
      : fd(std::move(descriptor)), colours(colours), capacity(capacity) {}

  const OwnedFd fd;
  const bool colours;
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wake;                  // the writer: lines came, or the stop
  std::condition_variable progress;              // drain(): bytes went out, or the queue emptied
  std::unique_ptr<spdlog::formatter> formatter;  // the writer's, for the count of dropped lines
  // Lines the writer has not taken yet, and where each ends. A count of dropped lines that
  // leads them is not a line of its own: `report_end` is its end and `reported` its number.
  std::string lines;
  std::vector<std::size_t> line_ends;
  std::size_t report_end = 0;
  std::size_t reported = 0;
  // Lines dropped and not yet reported. While `dropping` (the queue was full), every line is
  // dropped, so that the count is written where the gap is, once the reader has taken all that
  // came before it.
  std::size_t dropped = 0;
  bool dropping = false;
  bool writing = false;
  bool writer_waits = false;
  bool stopping = false;
  bool writer_ended = false;
  std::uint64_t bytes_written = 0;

  void offer(std::string_view line) {
    std::lock_guard lock(mutex);
    // A line longer than the whole queue still goes when nothing waits before it.
    if (dropping || (!lines.empty() && lines.size() + line.size() > capacity)) {
      ++dropped;
      dropping = true;
      return;
    }
    lines.append(line);
    line_ends.push_back(lines.size());
    if (writer_waits) wake.notify_one();
  }

  // The line that stands for the dropped ones; called with the lock held and the queue empty.
  void queue_dropped_report() {
    spdlog::memory_buf_t line;
    const auto text = fmt::format("{} log lines dropped", dropped);
    const spdlog::details::log_msg msg(kSystem, spdlog::level::warn, text);
    append_log_line(*formatter, msg, colours, line);
    lines.assign(line.data(), line.size());
    report_end = lines.size();
    reported = dropped;
    dropped = 0;
  }

  // Writes all of `bytes`, waiting as long as the descriptor needs; each chunk counts as
  // progress for drain().
  WriteOutcome write_all(std::string_view bytes) {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
      const auto n = ::write(fd.get(), bytes.data() + outcome.written,
                             std::min(bytes.size() - outcome.written, kWritePiece));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone made the shared description non-blocking: wait for room here, as a blocking
        // write would.
        pollfd room{fd.get(), POLLOUT, 0};
        ::poll(&room, 1, -1);
        continue;
      }
      if (n <= 0) return outcome;
      outcome.written += static_cast<std::size_t>(n);
      std::lock_guard lock(mutex);
      bytes_written += static_cast<std::uint64_t>(n);
      progress.notify_all();
    }
    outcome.complete = true;
    return outcome;
  }
};

void NonBlockingLogSink::write_out(const std::shared_ptr<Queue>& queue) {
  std::string batch;
  std::vector<std::size_t> batch_ends;
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->writer_waits = true;
    queue->wake.wait(lock, [&] { return !queue->lines.empty() || queue->stopping; });
    queue->writer_waits = false;
    if (queue->lines.empty()) break;
    batch.clear();
    batch_ends.clear();
    std::swap(batch, queue->lines);
    std::swap(batch_ends, queue->line_ends);
    const auto report_end = std::exchange(queue->report_end, 0);
    const auto reported = std::exchange(queue->reported, 0);
    queue->writing = true;
    lock.unlock();

    const auto outcome = queue->write_all(batch);

    lock.lock();
    queue->writing = false;
    if (!outcome.complete) {
      // The reader is gone or the file cannot grow: what was not written counts as dropped, and
      // the next lines are tried again. No count is written until a write succeeds again, so a
      // log that takes nothing costs no more than its lines.
      queue->dropping = false;
      if (report_end > outcome.written) queue->dropped += reported;
      queue->dropped += static_cast<std::size_t>(
          std::count_if(batch_ends.begin(), batch_ends.end(),
                        [&](std::size_t end) { return end > outcome.written; }));
    } else if (queue->lines.empty() && queue->dropped > 0) {
      queue->queue_dropped_report();
      queue->dropping = false;
    }
    queue->progress.notify_all();
  }
  queue->writer_ended = true;
  queue->progress.notify_all();
}

NonBlockingLogSink::NonBlockingLogSink(OwnedFd fd, bool colours, std::size_t capacity)
    : colours_(colours), queue_(std::make_shared<Queue>(std::move(fd), colours, capacity)) {
  queue_->formatter = formatter_->clone();
  std::thread([queue = queue_] { write_out(queue); }).detach();
}

NonBlockingLogSink::~NonBlockingLogSink() {
  const bool drained = drain();
  std::unique_lock lock(queue_->mutex);
  queue_->stopping = true;
  queue_->wake.notify_one();
  // A writer that its reader holds, or that took lines logged during the drain, ends with the
  // process; the queue is its own.
  if (drained) {
    queue_->progress.wait_for(lock, kLogDrainStallLimit, [&] { return queue_->writer_ended; });
  }
}

bool NonBlockingLogSink::drain(std::chrono::milliseconds stall_limit,
                               std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + limit;
  auto stall_deadline = Clock::now() + stall_limit;
  std::unique_lock lock(queue_->mutex);
  auto seen = queue_->bytes_written;
  for (;;) {
    if (queue_->lines.empty() && !queue_->writing) return true;
    const auto now = Clock::now();
    if (queue_->writer_ended || now >= give_up || now >= stall_deadline) return false;
    queue_->progress.wait_until(lock, std::min(stall_deadline, give_up));
    if (queue_->bytes_written != seen) {
      seen = queue_->bytes_written;
      stall_deadline = Clock::now() + stall_limit;
    }
  }
}

void NonBlockingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  append_log_line(*formatter_, msg, colours_, line);
  queue_->offer(std::string_view(line.data(), line.size()));
}

void NonBlockingLogSink::set_formatter_(std::unique_ptr<spdlog::formatter> formatter) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->formatter = formatter->clone();
  }
  formatter_ = std::move(formatter);
}

void NonBlockingLogSink::set_pattern_(const std::string& pattern) {
  set_formatter_(std::make_unique<spdlog::pattern_formatter>(pattern));
}

}  // namespace mp::logging

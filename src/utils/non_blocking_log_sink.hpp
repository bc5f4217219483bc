#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "utils/owned_fd.hpp"

namespace mp::logging {

// Bytes of log lines that may wait for a reader that does not keep up. The lines being written
// at the time come on top, so the log holds at most twice this.
inline constexpr std::size_t kLogQueueCapacity = 256 * 1024;

// At exit, the wait for the queued lines ends once the reader has taken nothing for this long,
// or after the longer limit in any case.
inline constexpr std::chrono::milliseconds kLogDrainStallLimit{1000};
inline constexpr std::chrono::milliseconds kLogDrainLimit{10'000};

// A log sink that never makes the thread that logs wait for the reader of the log. Lines are
// formatted by the caller and queued; one writer thread of the sink's own writes them out in
// order and is the only one that waits when the descriptor cannot take more (a pipe into a
// reader that stopped reading). When the queue is full, lines are dropped and counted until the
// reader has taken everything queued; then a warning line "N log lines dropped" (target
// marrowtide_pellmoray::system) takes their place. A reader that keeps up gets every line.
//
// The descriptor is the sink's own (a duplicate of standard error), so its flags stay as the
// process found them and a writer left behind at exit closes only its own descriptor.
class NonBlockingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `colours`: the level name is coloured as on a terminal.
  NonBlockingLogSink(OwnedFd fd, bool colours, std::size_t capacity = kLogQueueCapacity);
  // Waits for the queued lines as drain() does, then ends the writer; a writer that is still
  // held by its reader is left to end with the process.
  ~NonBlockingLogSink() override;
  NonBlockingLogSink(const NonBlockingLogSink&) = delete;
  NonBlockingLogSink& operator=(const NonBlockingLogSink&) = delete;

  // Waits until every line queued so far is written; gives up when the reader has taken nothing
  // for `stall_limit`, or after `limit`. True when all was written.
  bool drain(std::chrono::milliseconds stall_limit = kLogDrainStallLimit,
             std::chrono::milliseconds limit = kLogDrainLimit);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Writing is the writer's job; waiting for it is drain(), which is bounded.
  void flush_() override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override;
  void set_pattern_(const std::string& pattern) override;

 private:
  struct Queue;
  static void write_out(const std::shared_ptr<Queue>& queue);

  bool colours_;
  std::shared_ptr<Queue> queue_;
};

// Appends the formatted line to `out`, with the level name between colour codes when `colours`.
void append_log_line(spdlog::formatter& formatter, const spdlog::details::log_msg& msg,
                     bool colours, spdlog::memory_buf_t& out);

}  // namespace mp::logging

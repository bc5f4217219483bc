#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace mp::test {

// Routes every logger's lines, in their final form, into memory for the life of the object,
// then back to standard error.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum threshold = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without their line ends.
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace mp::test

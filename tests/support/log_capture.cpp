/*
 * Sends every logger into a ring buffer that keeps the last 4096 formatted lines while the object
 * lives, then calls logging::install at info with no sink; lines() copies the buffer and trims
 * line ends.
 */
#include "support/log_capture.hpp"

#include "utils/log.hpp"

namespace mp::test {

LogCapture::LogCapture(spdlog::level::level_enum threshold)
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
  logging::install(threshold, sink_);
}

LogCapture::~LogCapture() {
  logging::install(spdlog::level::info);
}

std::vector<std::string> LogCapture::lines() const {
  auto lines = sink_->last_formatted();
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return lines;
}

}  // namespace mp::test

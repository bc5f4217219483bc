#include "utils/log.hpp"

#include <iterator>
#include <map>
#include <mutex>

#include <fcntl.h>

#include <cstdio>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include "utils/non_blocking_log_sink.hpp"

namespace mp::logging {
namespace {

class PaddedUpperLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", "INFO ", "WARN ",
                                                  "ERROR", "ERROR", "OFF  "};
    const auto name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<PaddedUpperLevel>();
  }
};

// Appends one line of a message with every control character (C0 but the line break, DEL, and
// C1 as UTF-8) written as an escape, so text from outside (a request body, a packet, a tool's
// output) can neither forge a line nor steer a terminal. The forms are those of the DNS
// module's own escaping: \xNN for C0 and DEL, \u{NN} for C1.
void append_escaped(std::string_view line, spdlog::memory_buf_t& dest) {
  std::size_t clean = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const bool c1 = byte == 0xC2 && i + 1 < line.size() &&
                    static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(line[i + 1]) <= 0x9F;
    if (byte >= 0x20 && byte != 0x7F && !c1) continue;
    dest.append(line.data() + clean, line.data() + i);
    if (c1) {
      fmt::format_to(std::back_inserter(dest), "\\u{{{:02x}}}",
                     static_cast<unsigned char>(line[i + 1]));
      ++i;
    } else {
      fmt::format_to(std::back_inserter(dest), "\\x{:02x}", byte);
    }
    clean = i + 1;
  }
  dest.append(line.data() + clean, line.data() + line.size());
}

// Further lines of a message are indented, so no text inside a message can start a line of
// its own.
class IndentedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::size_t start = 0;
    while (true) {
      const auto end = text.find('\n', start);
      const auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
      append_escaped(line, dest);
      if (end == std::string_view::npos) break;
      static constexpr std::string_view kBreak = "\n    ";
      dest.append(kBreak.data(), kBreak.data() + kBreak.size());
      start = end + 1;
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<IndentedMessage>();
  }
};

// The one piece of process-wide mutable state: the loggers and their common settings.
struct Registry {
  std::mutex mutex;
  spdlog::sink_ptr sink;
  spdlog::level::level_enum threshold = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Standard error through a sink that never makes a loop or a lane wait for the log's reader.
spdlog::sink_ptr default_sink() {
  const bool colours =
      spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal();
  auto sink = std::make_shared<NonBlockingLogSink>(
      OwnedFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)), colours);
  sink->set_formatter(make_line_formatter());
  return sink;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<PaddedUpperLevel>('*');
  formatter->add_flag<IndentedMessage>('&');
  formatter->set_pattern("[%^%*%$ %n] %&");
  return formatter;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  if (!r.sink) r.sink = default_sink();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.threshold);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

bool drain() {
  spdlog::sink_ptr sink;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    sink = r.sink;
  }
  const auto queued = std::dynamic_pointer_cast<NonBlockingLogSink>(sink);
  return !queued || queued->drain();
}

void install(spdlog::level::level_enum threshold, spdlog::sink_ptr sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (sink) {
    sink->set_formatter(make_line_formatter());
  } else {
    sink = default_sink();
  }
  r.sink = sink;
  r.threshold = threshold;
  for (auto& [name, logger] : r.loggers) {
    logger->sinks().assign({sink});
    logger->set_level(threshold);
  }
}

}  // namespace mp::logging

#include "utils/non_blocking_log_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "support/temp_dir.hpp"
#include "utils/log.hpp"

namespace mp::logging {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "marrowtide_pellmoray::web";

// A pipe whose read end the test holds; the sink gets its own copy of the write end, so the
// read end sees the end of the stream once the sink's writer is gone.
struct LogPipe {
  OwnedFd read_end;
  OwnedFd write_end;

  explicit LogPipe(int size = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = OwnedFd(fds[0]);
    write_end = OwnedFd(fds[1]);
    if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, size);
  }

  std::shared_ptr<NonBlockingLogSink> sink(std::size_t capacity = kLogQueueCapacity) {
    auto made = std::make_shared<NonBlockingLogSink>(
        OwnedFd(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3)), false, capacity);
    made->set_formatter(make_line_formatter());
    write_end.reset();
    return made;
  }

  // What the pipe holds now, without waiting.
  std::string read_available() const {
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd ready{read_end.get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLIN) == 0) return text;
      const auto n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Everything up to and including `until` (or to the end of the stream when empty); gives up
  // after a bound against hanging.
  std::string read_until(std::string_view until = {}) const {
    std::string text;
    char buffer[4096];
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (until.empty() || text.find(until) == std::string::npos) {
      pollfd ready{read_end.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > give_up) break;
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string request_log_line(int i) {
  return fmt::format("[INFO  {}] request {}", kTarget, i);
}

// The reader stops reading (a pager held, a stopped `cat`). Logging never waits for it; the
// lines that find the queue full are dropped until the reader has taken all that came before
// them, and then their number stands where they would have been, before any later line.
TEST(NonBlockingLogSink, AStoppedReaderHoldsNoCallerAndLearnsHowManyLinesWereDropped) {
  constexpr int kLines = 1000;
  constexpr std::string_view kDropped = "[WARN  marrowtide_pellmoray::system] ";
  LogPipe pipe(4096);
  auto sink = pipe.sink(2048);
  auto logger = std::make_unique<spdlog::logger>(kTarget, sink);
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) logger->info("request {}", i);
  });
  ASSERT_EQ(logged.wait_for(30s), std::future_status::ready) << "a caller waited for the reader";

  // The reader comes back and reads to the end of the stream.
  std::string received;
  std::thread reader([&] { received = pipe.read_until(); });
  EXPECT_TRUE(sink->drain());
  logger->info("after the gap");
  logger.reset();
  sink.reset();
  reader.join();

  const auto lines = lines_of(received);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("[INFO  {}] after the gap", kTarget));
  int next = 0;
  int gaps = 0;
  bool after_gap = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.starts_with(kDropped)) {
      SCOPED_TRACE(line);
      int count = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + kDropped.size(), "%d log lines dropped", &count), 1);
      EXPECT_EQ(line, fmt::format("{}{} log lines dropped", kDropped, count));
      EXPECT_FALSE(after_gap) << "one count per gap";
      next += count;
      ++gaps;
      after_gap = true;
      continue;
    }
    ASSERT_EQ(line, request_log_line(next)) << "the kept lines, in order, each gap counted";
    ++next;
    after_gap = false;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GE(gaps, 1) << "nothing was dropped";
}

// A file keeps up: every line of every thread arrives, each thread's lines in their order.
TEST(NonBlockingLogSink, AFileGetsEveryLineInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 1000;  // well inside the queue, however the writer is scheduled
  test::TempDir dir;
  const auto path = dir.path() / "log";
  auto sink = std::make_shared<NonBlockingLogSink>(
      OwnedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)), false);
  sink->set_formatter(make_line_formatter());
  spdlog::logger logger(kTarget, sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) logger.info("thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(sink->drain());

  const auto lines = lines_of(test::read_file(path));
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[INFO  marrowtide_pellmoray::web] thread %d line %d",
                          &thread, &number),
              2)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(number, next[thread]++) << line;
  }
}

// The bytes of each line are those the log has always written to standard error: the level
// name coloured on a terminal, nothing else touched.
TEST(NonBlockingLogSink, LinesKeepTheBytesOfTheConsoleLog) {
  struct Row {
    const char* name;
    spdlog::level::level_enum level;
    bool colours;
  };
  const Row rows[] = {
      {"trace on a terminal", spdlog::level::trace, true},
      {"debug on a terminal", spdlog::level::debug, true},
      {"info on a terminal", spdlog::level::info, true},
      {"warn on a terminal", spdlog::level::warn, true},
      {"error on a terminal", spdlog::level::err, true},
      {"info into a pipe", spdlog::level::info, false},
      {"error into a pipe", spdlog::level::err, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string message = "two\nlines \x1b[1m";

    std::FILE* console_file = std::tmpfile();
    ASSERT_NE(console_file, nullptr);
    {
      auto console =
          std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
              console_file, row.colours ? spdlog::color_mode::always : spdlog::color_mode::never);
      console->set_formatter(make_line_formatter());
      spdlog::logger logger(kTarget, console);
      logger.set_level(spdlog::level::trace);
      logger.log(row.level, "{}", message);
    }
    std::string expected(4096, '\0');
    std::rewind(console_file);
    expected.resize(std::fread(expected.data(), 1, expected.size(), console_file));
    std::fclose(console_file);

    LogPipe pipe;
    {
      auto sink = std::make_shared<NonBlockingLogSink>(
          OwnedFd(::fcntl(pipe.write_end.get(), F_DUPFD_CLOEXEC, 3)), row.colours);
      pipe.write_end.reset();
      sink->set_formatter(make_line_formatter());
      spdlog::logger logger(kTarget, sink);
      logger.set_level(spdlog::level::trace);
      logger.log(row.level, "{}", message);
    }
    EXPECT_EQ(pipe.read_until(), expected);
  }
}

// At the end of the process: lines that wait are written before the sink is gone while the
// reader takes them; a reader that takes nothing delays the end only by a bounded wait.
TEST(NonBlockingLogSink, TheEndWritesWhatWaitsAndWaitsForNoStoppedReader) {
  {
    SCOPED_TRACE("a reader that takes the lines");
    LogPipe pipe;
    {
      auto sink = pipe.sink();
      spdlog::logger logger(kTarget, sink);
      for (int i = 0; i < 100; ++i) logger.info("request {}", i);
    }
    const auto lines = lines_of(pipe.read_available());
    ASSERT_EQ(lines.size(), 100u) << "written when the sink was gone";
    EXPECT_EQ(lines.back(), request_log_line(99));
  }
  {
    SCOPED_TRACE("a reader that takes nothing");
    LogPipe pipe(4096);
    auto ended = std::async(std::launch::async, [&] {
      auto sink = pipe.sink();
      spdlog::logger logger(kTarget, sink);
      for (int i = 0; i < 1000; ++i) logger.info("request {}", i);
    });
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready);
    // The writer left behind still delivers once the reader reads, then closes its end.
    const auto lines = lines_of(pipe.read_until());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), request_log_line(0));
  }
}

}  // namespace
}  // namespace mp::logging

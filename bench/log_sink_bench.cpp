// The cost of one log line to the thread that logs it: the console sink the log used to write
// through (formatting and writing under one process-wide lock) against the queued sink (the
// caller formats and queues; a writer thread writes). Into /dev/null, which always keeps up,
// and into a pipe nobody reads, where the queued sink drops and counts (the console sink would
// block there for good, so it has no such row).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "ratio_report.hpp"
#include "utils/log.hpp"
#include "utils/non_blocking_log_sink.hpp"

namespace {

using mp::OwnedFd;

constexpr const char* kTarget = "marrowtide_pellmoray::web";

void log_lines(benchmark::State& state, spdlog::logger& logger) {
  for (auto _ : state) {
    logger.error("Failed to parse HTTP request: {}", "Invalid request line");
  }
  state.SetItemsProcessed(state.iterations());
}

spdlog::logger& console_logger() {
  static std::FILE* null_file = std::fopen("/dev/null", "w");
  static spdlog::logger logger = [] {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        null_file, spdlog::color_mode::never);
    sink->set_formatter(mp::logging::make_line_formatter());
    return spdlog::logger(kTarget, sink);
  }();
  return logger;
}

spdlog::logger& queued_logger(int fd) {
  auto sink = std::make_shared<mp::logging::NonBlockingLogSink>(OwnedFd(fd), false);
  sink->set_formatter(mp::logging::make_line_formatter());
  return *new spdlog::logger(kTarget, sink);  // lives as long as the benchmark
}

spdlog::logger& queued_into_null() {
  static spdlog::logger& logger = queued_logger(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return logger;
}

// A pipe whose read end is held open and never read.
spdlog::logger& queued_into_stopped_reader() {
  static spdlog::logger& logger = []() -> spdlog::logger& {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    return queued_logger(fds[1]);
  }();
  return logger;
}

void BM_ConsoleSink(benchmark::State& state) {
  log_lines(state, console_logger());
}
void BM_QueuedSink(benchmark::State& state) {
  log_lines(state, queued_into_null());
}
void BM_QueuedSinkStoppedReader(benchmark::State& state) {
  log_lines(state, queued_into_stopped_reader());
}

BENCHMARK(BM_ConsoleSink)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_QueuedSink)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_QueuedSinkStoppedReader)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv,
      {{"BM_QueuedSink", "BM_ConsoleSink"}, {"BM_QueuedSinkStoppedReader", "BM_ConsoleSink"}});
}

/*
 * Runs load_with_retry against real kernel loads through its ObjectLoadAttempt seam and checks
 * which failures it retries, how many attempts it makes, what it logs and what it returns. In each
 * case a scripted list of Attempt kinds decides what every call loads: the data plane object, an
 * object whose program or map the kernel refuses, or bytes that are no object. The attempt lambda
 * counts its calls in a shared atomic, and the coroutine runs on a one-thread pool whose result
 * comes back through a future. Warnings are captured at warn level and compared in order, with
 * lines mentioning libbpf left out.
 */
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "dataplane/dataplane_harness.hpp"
#include "ebpf/attach_data_plane.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"

namespace mp::test {
namespace {

// kRefusedProgram fails in the verifier; kRefusedMap fails when the kernel creates a map;
// kNoObject cannot be opened at all; kDataPlane loads.
enum class Attempt { kRefusedProgram, kRefusedMap, kNoObject, kDataPlane };

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, which the
// asserts below stop on.
std::string file_bytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct RetryCase {
  std::string name;
  std::vector<Attempt> attempts;  // what each attempt loads, in turn
  bool loaded;
  std::size_t attempts_made;
  std::vector<std::string> warnings;  // the lines logged, in order
  // Compared by prefix, because the verifier's log and the OS's error text follow it.
  std::string error_start;            // of the final error, when not loaded
  // The daemon's stop comes while the first attempt loads; the pause is then the daemon's own.
  bool stop_in_first_attempt = false;
};

// The retry policy of the start-up load, through its seam: each attempt loads a real object
// (the data plane, a program the verifier refuses, or bytes that are no object).
TEST(LoadRetry, RefusedProgramsAreRetriedAndObjectFailuresAreFinal) {
  MP_REQUIRE_ROOT();
  const std::string refused = file_bytes(refused_object_path());
  const std::string refused_map = file_bytes(refused_map_object_path());
  ASSERT_FALSE(refused.empty()) << refused_object_path();
  ASSERT_FALSE(refused_map.empty()) << refused_map_object_path();
  // Not an ELF image, so opening fails before any program or map reaches the kernel.
  const std::string junk = "no object at all";
  // Attempts are numbered from 1 out of 3, and the text ends at "verifier: ", where the kernel's
  // log begins.
  const auto refused_warning = [](int attempt) {
    return fmt::format(
        "[WARN  marrowtide_pellmoray::ebpf::shared] Failed to load refused (attempt {}/3): load "
        "eBPF object refused: Permission denied (os error 13): verifier: ",
        attempt);
  };

  const std::vector<RetryCase> cases = {
      {"refused twice, then loaded: two warnings, then the object",
       {Attempt::kRefusedProgram, Attempt::kRefusedProgram, Attempt::kDataPlane},
       true,
       3,
       {refused_warning(1), refused_warning(2)},
       ""},
      {"refused three times: the error names the program and the attempts",
       {Attempt::kRefusedProgram, Attempt::kRefusedProgram, Attempt::kRefusedProgram},
       false,
       3,
       {refused_warning(1), refused_warning(2), refused_warning(3)},
       "Failed to load refused after 3 retries: load eBPF object refused: Permission denied"},
      // No verifier log here: loading the object without its programs fails too, so the
      // object is at fault, not a program.
      {"a map the kernel refuses fails at once",
       {Attempt::kRefusedMap, Attempt::kDataPlane},
       false,
       1,
       {},
       "Failed to load eBPF program: load eBPF object refused_map: Invalid argument (os error "
       "22)"},
      {"an image that is no object fails at once",
       {Attempt::kNoObject, Attempt::kDataPlane},
       false,
       1,
       {},
       "Failed to load eBPF program: open eBPF object junk: "},
      {"a stop while refused: no pause and no further attempt",
       {Attempt::kRefusedProgram, Attempt::kDataPlane},
       false,
       1,
       {refused_warning(1)},
       "Loading stopped: the daemon is stopping",
       true},
      {"a stop while loading: what was loaded is not handed on to be attached",
       {Attempt::kDataPlane},
       false,
       1,
       {},
       "Loading stopped: the daemon is stopping",
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture capture(spdlog::level::warn);
    asio::thread_pool runtime(1);
    auto blocking = std::make_shared<BlockingPool>(1);
    auto made = std::make_shared<std::atomic<std::size_t>>(0);
    auto stop = std::make_shared<ShutdownNotifier>();
    // Captures made by value so the counter stays alive with the function object; the case and the
    // byte buffers are captured by reference and outlive the load.
    ObjectLoadAttempt attempt = [&, made]() -> std::expected<EbpfObject, ObjectLoadFailure> {
      const auto index = made->fetch_add(1);
      // Notifies on every call, so in the stop cases the stop arrives while the first attempt is
      // still loading.
      if (c.stop_in_first_attempt) stop->notify();
      // Calls past the end of the list repeat its last entry. In the refused-map case
      // {kRefusedMap, kDataPlane}, a second call would load the data plane and succeed, so a
      // failed result with one attempt shows that no retry happened.
      const Attempt what = c.attempts.at(std::min(index, c.attempts.size() - 1));
      if (what == Attempt::kDataPlane) return EbpfObject::try_open_and_load();
      const std::string& bytes = what == Attempt::kRefusedProgram ? refused
                                 : what == Attempt::kRefusedMap   ? refused_map
                                                                  : junk;
      const char* name = what == Attempt::kRefusedProgram ? "refused"
                         : what == Attempt::kRefusedMap   ? "refused_map"
                                                          : "junk";
      return EbpfObject::try_open_and_load(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                           name);
    };
    // In an optional: what co_spawn hands to a future must be default-constructible.
    auto task = [&]() -> asio::awaitable<std::optional<Result<EbpfObject>>> {
      // The ordinary cases pause 1 ms between attempts so three tries finish quickly; the stop
      // cases keep the daemon's own pause, which the stop must skip.
      co_return co_await load_with_retry(
          blocking, attempt,
          c.stop_in_first_attempt ? kLoadRetryPause : std::chrono::milliseconds(1), stop);
    };
    auto result = asio::co_spawn(runtime, task, asio::use_future);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto outcome = result.get();
    // The pool is joined only after the result is taken, so the coroutine has finished before the
    // next case builds new captures.
    runtime.join();
    ASSERT_TRUE(outcome.has_value());
    auto& loaded = *outcome;

    EXPECT_EQ(loaded.has_value(), c.loaded);
    if (!loaded) {
      const auto text = format_error_inline(loaded.error());
      EXPECT_TRUE(text.starts_with(c.error_start)) << text;
    } else {
      // A successful load must be the data plane object, which is checked by finding its ingress
      // program.
      EXPECT_TRUE(loaded->program(kIngressProgram).has_value());
    }
    EXPECT_EQ(made->load(), c.attempts_made);
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      // Lines mentioning libbpf come from the library's own logging rather than the retry loop, so
      // they are left out before counting.
      if (line.find("libbpf") == std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), c.warnings.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.warnings[i])) << lines[i];
    }
  }
}

}  // namespace
}  // namespace mp::test

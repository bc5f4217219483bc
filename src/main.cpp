#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/async_main.hpp"
#include "runtime/event_loops.hpp"
#include "utils/cpu_count.hpp"
#include "utils/error.hpp"

namespace {

// Distinct from 0, 1 and 2, which mean orderly stop, failure of run and bad command line.
constexpr int kRuntimeFailureStatus = 101;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::optional<mp::EventLoops> runtime;
  try {
    runtime.emplace(mp::available_cpu_count());
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 mp::os_error_text(error.code().value()).c_str());
    return kRuntimeFailureStatus;
  }
  auto done =
      asio::co_spawn(runtime->executor(0), mp::async_main(std::move(args), runtime->executors()),
                     asio::use_future);
  int status = 1;
  try {
    status = done.get();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s", mp::format_error_report(mp::Error(error.what())).c_str());
  }
  // Tasks nobody joined end with the runtime.
  runtime.reset();
  return status;
}

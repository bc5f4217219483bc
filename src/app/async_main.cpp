/*
 * Parses the command line, then either prints the text and status the parse ended with or runs the
 * daemon with the parsed options, turning a failed run into an error report on stderr and status
 * 1.
 */
#include "app/async_main.hpp"

#include <cstdio>
#include <string_view>

#include "app/run.hpp"
#include "config/cli.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// Flushed at once so the text is out before the status is returned.
void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

asio::awaitable<int> async_main(std::vector<std::string> args,
                                std::vector<asio::any_io_executor> loops) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    write_all(stdout, exit->stdout_text);
    write_all(stderr, exit->stderr_text);
    co_return exit->status;
  }
  const auto result = co_await run(std::get<Options>(std::move(parsed)), std::move(loops));
  if (!result) {
    logging::drain();
    write_all(stderr, format_error_report(result.error()));
    co_return 1;
  }
  co_return 0;
}

}  // namespace mp

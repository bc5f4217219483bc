#pragma once

#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace mp {

// The body the runtime runs: reads the command line, runs the daemon and prints how it
// ended. Returns the process exit status: 0 after help, version or an orderly stop, 2 for a
// malformed command line, 1 when `run` failed ("Error: " and its causes on stderr).
// `loops` are the runtime's event loops; this body runs on the first.
asio::awaitable<int> async_main(std::vector<std::string> args,
                                std::vector<asio::any_io_executor> loops);

}  // namespace mp

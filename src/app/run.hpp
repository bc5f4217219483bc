#pragma once

#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/options.hpp"
#include "utils/error.hpp"

namespace mp {

inline constexpr const char* kNoModulesEnabled =
    "No monitoring modules enabled. At least one module must be enabled: --enable-traffic, "
    "--enable-dns, or --enable-connection";

// The daemon's main task: validates the options, installs the logger, logs the system report,
// checks that a module is on, refuses to start beside another engine (traffic or DNS on), takes
// the interface lease and hands it with the options to run_modules.
// `loops` are the runtime's event loops, over which the tasks are spread.
asio::awaitable<Result<void>> run(Options options, std::vector<asio::any_io_executor> loops);

}  // namespace mp

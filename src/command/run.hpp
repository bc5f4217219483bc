#pragma once

#include <asio/awaitable.hpp>

#include "command/options.hpp"
#include "utils/error.hpp"

namespace mp {

inline constexpr const char* kNoModulesEnabled =
    "No monitoring modules enabled. At least one module must be enabled: --enable-traffic, "
    "--enable-dns, or --enable-connection";

// The daemon's main task: validates the options, installs the logger, logs the system report
// and checks that a module is on; the later start-up steps follow in order from there.
asio::awaitable<Result<void>> run(Options options);

}  // namespace mp

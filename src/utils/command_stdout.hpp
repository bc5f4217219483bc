#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/child_process.hpp"
#include "utils/error.hpp"

namespace mp {

// What a command printed on standard output, when it ended with status 0. Otherwise an error
// naming the command as `shown` ("conntrack -L"): "Failed to start {shown}: {}" with the
// system's reason; "Failed to execute {shown}: {}" with its standard error when it failed or was
// ended by a signal; the same prefix with "no result within {} ms, stopped" past `time_limit`,
// "more than {} MiB of output, stopped" past the output bound, and "stopped with the daemon"
// when the daemon's stop ended it.
Result<std::string> command_stdout(CommandOutput output, std::string_view shown,
                                   std::chrono::milliseconds time_limit);

// The error of a command the daemon's stop ended (CommandOutput::stopped), as above: whatever
// it printed is cut short, so its caller takes none of it.
Error stopped_with_the_daemon(std::string_view shown);

}  // namespace mp

#pragma once

#include <chrono>
#include <string>

#include "utils/child_process.hpp"
#include "utils/error.hpp"
#include "utils/running_commands.hpp"

namespace mp {

// How long one `conntrack -L` may run before it is killed. A listing of a full router table
// (hundreds of thousands of entries) takes well under a second; a run this long is a hung
// tool, and without a limit it would hold up every later cycle for good.
inline constexpr std::chrono::milliseconds kConntrackTimeLimit{10'000};

// What `conntrack -L` printed, judged: its standard output (invalid UTF-8 replaced) when it
// ended with status 0. Errors: the system's text when it could not be started; "Failed to
// execute conntrack -L: {}" with its standard error when it failed or was ended by a signal;
// the same prefix with "no result within {} ms, stopped" when it ran past the time limit (and
// the other cases of command_stdout).
Result<std::string> conntrack_listing_from(CommandOutput output,
                                           std::chrono::milliseconds time_limit);

// Runs `conntrack -L` (found on PATH) with the time limit, entered in `running` so that the
// daemon's stop ends it. Blocks: call it off the runtime.
Result<std::string> run_conntrack_list(RunningCommands& running,
                                       std::chrono::milliseconds time_limit = kConntrackTimeLimit);

}  // namespace mp

/*
 * Runs `conntrack -L` under a time limit and turns its output into the listing text or an error;
 * the judging is split out so it can be applied to any given CommandOutput.
 */
#include "modules/connection/conntrack_command.hpp"

#include "utils/command_stdout.hpp"

namespace mp {

Result<std::string> conntrack_listing_from(CommandOutput output,
                                           std::chrono::milliseconds time_limit) {
  return command_stdout(std::move(output), "conntrack -L", time_limit);
}

Result<std::string> run_conntrack_list(RunningCommands& running,
                                       std::chrono::milliseconds time_limit) {
  return conntrack_listing_from(run_command(running, {"conntrack", "-L"}, time_limit), time_limit);
}

}  // namespace mp

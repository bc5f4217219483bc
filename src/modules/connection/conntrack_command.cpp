#include "modules/connection/conntrack_command.hpp"

#include <fmt/format.h>

namespace mp {

Result<std::string> conntrack_listing_from(CommandOutput output,
                                           std::chrono::milliseconds time_limit) {
  if (!output.started) {
    return fail(fmt::format("Failed to start conntrack -L: {}",
                            output.start_error.empty() ? "unknown error" : output.start_error));
  }
  if (output.timed_out) {
    return fail(fmt::format("Failed to execute conntrack -L: no result within {} ms, stopped",
                            time_limit.count()));
  }
  if (output.output_too_large) {
    return fail(fmt::format("Failed to execute conntrack -L: more than {} MiB of output, stopped",
                            kMaxCommandOutputBytes / (1024 * 1024)));
  }
  if (output.exit_code != 0) {
    return fail(fmt::format("Failed to execute conntrack -L: {}", output.stderr_text));
  }
  return std::move(output.stdout_text);
}

Result<std::string> run_conntrack_list(std::chrono::milliseconds time_limit) {
  return conntrack_listing_from(run_command({"conntrack", "-L"}, time_limit), time_limit);
}

}  // namespace mp

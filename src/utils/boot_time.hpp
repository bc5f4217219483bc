#pragma once

#include <cstdint>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

// Boot time in nanoseconds since the Unix epoch, from the "btime " line of /proc/stat text.
// Error: "Failed to get boot time from /proc/stat".
Result<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// The same, reading /proc/stat.
Result<std::uint64_t> get_boot_time();

}  // namespace mp

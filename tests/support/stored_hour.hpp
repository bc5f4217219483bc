#pragma once

#include <filesystem>
#include <optional>

#include "utils/lan_wan_counters.hpp"
#include "utils/mac.hpp"

namespace mp::test {

// The bytes of the hour in progress (each total less its start) that the data directory's
// metrics/longterm/accumulator.json holds for `mac`; none without the file or without the MAC.
// Read straight from the JSON, not through the daemon's own reader.
std::optional<LanWanCounters> stored_hour(const std::filesystem::path& data_dir,
                                          const MacAddress& mac);

}  // namespace mp::test

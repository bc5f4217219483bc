#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

// rate_limit_policy.txt in the data directory: three lines, "true"/"false", "<rx> <tx>", and
// the whitelist MACs in ascending text order joined by "," (an empty line for none).
inline constexpr std::string_view kRateLimitSettingsFileName = "rate_limit_policy.txt";

struct RateLimitSettings {
  bool enabled = false;                         // whitelist switched on
  std::uint64_t default_wan_rx_rate_limit = 0;  // 0 = none
  std::uint64_t default_wan_tx_rate_limit = 0;
  std::set<MacAddress> macs;  // the whitelist
};

// The file's bytes; empty settings give "false\n0 0\n\n".
std::string format_rate_limit_settings(const RateLimitSettings& settings);

// Rewrites the file whole, creating the data directory when missing. The new content replaces
// the old one atomically, so a failed save leaves the previous file as it was. Blocks on disk.
Result<void> save_rate_limit_settings(const std::filesystem::path& data_dir,
                                      const RateLimitSettings& settings);

}  // namespace mp

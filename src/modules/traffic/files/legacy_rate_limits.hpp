#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

// rate_limits.txt, the per-MAC limit file of older versions: "<mac> <rx> <tx>" per line, with
// empty lines, "#" comments and lines of another token count ignored.
inline constexpr std::string_view kLegacyRateLimitsFileName = "rate_limits.txt";

struct LegacyRateLimitEntry {
  MacAddress mac{};
  std::uint64_t rx = 0;  // WAN receive limit, 0 = none
  std::uint64_t tx = 0;  // WAN transmit limit, 0 = none
  friend bool operator==(const LegacyRateLimitEntry&, const LegacyRateLimitEntry&) = default;
};

// The entries in file order. The first faulty entry line fails with the MAC token's error
// ("invalid mac format at line {}", "invalid mac hex at line {}", the colon-form error), or
// "invalid rx at line {}" / "invalid tx at line {}" caused by the number error.
Result<std::vector<LegacyRateLimitEntry>> parse_legacy_rate_limits(std::string_view text);

// Turns every limited entry of rate_limits.txt into an all-day, every-day scheduled limit with a
// fresh id, appends them all to rate_limits_schedule.txt in one replacement and removes the
// legacy file. Any failure before the removal leaves both files as they were, so the next start
// tries again without duplicates; a failed removal is only logged. Blocks on disk.
Result<void> migrate_legacy_rate_limits(const std::filesystem::path& data_dir);

}  // namespace mp

#pragma once

#include <cstdint>

#include "utils/saturating.hpp"

namespace mp {

// How far a kernel counter moved since the previous reading. A counter that went down (its map
// entry was deleted and recreated) counts as no traffic; the lower value becomes the baseline.
inline std::uint64_t counter_delta(std::uint64_t current, std::uint64_t previous) {
  return saturating_sub(current, previous);
}

// Bytes per second between two totals taken `elapsed_ms` apart, rounded down. The product
// with 1000 is taken in 128 bits: a delta above 2^64 / 1000 bytes would wrap in 64.
inline std::uint64_t rate_per_second(std::uint64_t total, std::uint64_t previous_total,
                                     std::uint64_t elapsed_ms) {
  if (elapsed_ms == 0) return 0;
  const unsigned __int128 moved = counter_delta(total, previous_total);
  const unsigned __int128 rate = moved * 1000u / elapsed_ms;
  return rate > kU64Max ? kU64Max : static_cast<std::uint64_t>(rate);
}

}  // namespace mp

#pragma once

#include <cstdint>
#include <limits>

namespace mp {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// a + b, held at the u64 maximum instead of wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

// a - b, held at 0 instead of wrapping.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a >= b ? a - b : 0;
}

}  // namespace mp

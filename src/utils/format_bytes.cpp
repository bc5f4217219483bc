/*
 * Turns a byte count into text in the largest binary unit it reaches, B, KB, MB or GB, with two
 * decimals from KB on.
 */
#include "utils/format_bytes.hpp"

#include <fmt/format.h>

namespace mp {

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kKib = 1024;
  constexpr std::uint64_t kMib = kKib * 1024;
  constexpr std::uint64_t kGib = kMib * 1024;
  const auto value = static_cast<double>(bytes);
  if (bytes < kKib) return fmt::format("{} B", bytes);
  // 1536 bytes is at least kKib but below kMib, so it shows 1536 / 1024 as "1.50 KB".
  if (bytes < kMib) return fmt::format("{:.2f} KB", value / double(kKib));
  if (bytes < kGib) return fmt::format("{:.2f} MB", value / double(kMib));
  return fmt::format("{:.2f} GB", value / double(kGib));
}

}  // namespace mp

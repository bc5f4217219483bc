/*
 * Turns sixteen bytes into text: it pairs them into eight big-endian groups and writes the
 * IPv4-mapped form straight away; otherwise it finds the longest zero run and writes it as "::"
 * between colon-joined hex groups.
 */
#include "utils/ipv6_text.hpp"

#include <fmt/format.h>

namespace mp {

std::string format_ipv6(const std::array<std::uint8_t, 16>& address) {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
  }
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", address[12], address[13], address[14], address[15]);
  }
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so of two equal runs the first one wins.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is never compressed; best_start 8 matches no index, so the loop below writes
  // every group.
  if (best_length < 2) best_start = 8;
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

}  // namespace mp

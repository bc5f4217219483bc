/*
 * Compares byte for byte after folding only 'A' to 'Z' to lower case, so any other byte, including
 * non-ASCII ones, must match exactly.
 */
#include "web/text_scan.hpp"

namespace mp {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace mp

#pragma once

#include <string_view>

namespace mp {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Calls visit(line) for each line (split at "\n", one "\r" before it removed; no line for empty
// text; a final line without "\n" counts) until visit returns false.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!visit(line)) return;
  }
}

}  // namespace mp

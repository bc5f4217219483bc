/*
 * Parses the settings text line by line, each line on its own. A missing or unreadable line leaves
 * that field at its default, so parsing never fails.
 */
#include "modules/traffic/files/rate_limit_settings_reader.hpp"

#include <algorithm>
#include <string>

#include "utils/decimal.hpp"
#include "utils/mac_token.hpp"
#include "utils/text.hpp"

namespace mp {

RateLimitSettings parse_rate_limit_settings(std::string_view text) {
  RateLimitSettings settings;
  const auto lines = split_lines(text);
  if (lines.size() >= 1) {
    std::string word(trim_ascii(lines[0]));
    // Only ASCII letters are lowered, so "TRUE" and "On" match. Other bytes stay as they are and
    // fail the comparison.
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    settings.enabled = word == "1" || word == "on" || word == "yes" || word == "true";
  }
  if (lines.size() >= 2) {
    const auto fields = split_ascii_whitespace(trim_ascii(lines[1]));
    // Fields after the second are ignored. If either number fails to parse, both limits stay 0:
    // "100 abc" reads as "0 0".
    if (fields.size() >= 2) {
      auto rx = parse_integer<std::uint64_t>(fields[0]);
      auto tx = parse_integer<std::uint64_t>(fields[1]);
      if (rx && tx) {
        settings.default_wan_rx_rate_limit = *rx;
        settings.default_wan_tx_rate_limit = *tx;
      }
    }
  }
  if (lines.size() >= 3) {
    // Splits on commas and trims each piece. Empty pieces, from ",," or a trailing comma, are
    // skipped.
    std::string_view rest = lines[2];
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = trim_ascii(rest.substr(0, comma));
      if (!piece.empty()) {
        // A piece that is not a MAC is dropped and its error discarded. Duplicate MACs collapse
        // because the field is a set.
        if (auto mac = parse_mac_token(piece, 3)) settings.macs.insert(*mac);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

}  // namespace mp

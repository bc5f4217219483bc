/*
 * Turns RateLimitSettings into its three-line text and writes it into the data directory. The file
 * is replaced whole, so readers see either the old content or the new.
 */
#include "modules/traffic/files/rate_limit_settings_file.hpp"

#include <fmt/format.h>

#include "utils/atomic_file.hpp"
#include "utils/files.hpp"

namespace mp {

std::string format_rate_limit_settings(const RateLimitSettings& settings) {
  std::string out = settings.enabled ? "true\n" : "false\n";
  out += fmt::format("{} {}\n", settings.default_wan_rx_rate_limit,
                     settings.default_wan_tx_rate_limit);
  // Byte order of the MACs equals the order of their lower-case text.
  bool first = true;
  // The set iterates in ascending order and commas go only between MACs. Two MACs give "a,b\n",
  // and none gives an empty third line.
  for (const auto& mac : settings.macs) {
    if (!first) out += ',';
    out += format_mac(mac);
    first = false;
  }
  out += '\n';
  return out;
}

Result<void> save_rate_limit_settings(const std::filesystem::path& data_dir,
                                      const RateLimitSettings& settings) {
  const auto path = data_dir / kRateLimitSettingsFileName;
  // The directory must exist before the atomic replacement. If creating it fails, that error is
  // returned and the file is left alone.
  if (auto created = create_parent_directories(path); !created) return created;
  return replace_file_atomically(path, format_rate_limit_settings(settings));
}

}  // namespace mp

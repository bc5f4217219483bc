/*
 * Lists the entries in a directory that belong to one MAC besides its own ring file. Each name is
 * matched by the MAC of its ring-file part, either bare or followed by an ".unreadable-" or
 * ".superseded-" suffix.
 */
#include "modules/traffic/files/device_history_files.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "<ms>" or "<ms>-<n>", as a move aside names its copies.
bool aside_suffix(std::string_view text) {
  const auto dash = text.find('-');
  // For example, "1234-2" splits at its first dash into two digit runs and passes, while "12-3-4"
  // fails because "3-4" holds a dash.
  if (dash == std::string_view::npos) return all_digits(text);
  return all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1));
}

// The MAC of a ring file name with or without a set-aside suffix.
std::optional<MacAddress> history_file_mac(std::string_view name) {
  constexpr std::string_view kRing = ".ring";
  // find takes the first ".ring", so "a0b1c2d3e4f5.ring.superseded-7" gives ring_name
  // "a0b1c2d3e4f5.ring" and rest ".superseded-7".
  const auto ring_end = name.find(kRing);
  if (ring_end == std::string_view::npos) return std::nullopt;
  const auto ring_name = name.substr(0, ring_end + kRing.size());
  const auto rest = name.substr(ring_name.size());
  if (!rest.empty()) {
    bool set_aside = false;
    for (const std::string_view reason : {".unreadable-", ".superseded-"}) {
      if (rest.starts_with(reason) && aside_suffix(rest.substr(reason.size()))) set_aside = true;
    }
    // Any other trailing text after ".ring" rules the entry out of the history.
    if (!set_aside) return std::nullopt;
  }
  return ring_file_mac(fs::path(std::string(ring_name)));
}

}  // namespace

Result<std::vector<fs::path>> other_device_history_files(const fs::path& dir,
                                                         const MacAddress& mac) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  const fs::path own = ring_file_path(dir, mac);
  fs::directory_iterator it(dir, ec);
  // Listing errors land in `ec`, which ends the loop and is reported after it; the per-entry type
  // check uses its own error code so it cannot end the listing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Only the exact own path is skipped; a name whose MAC parses equal to `mac` but is spelled
    // differently is kept.
    if (path == own || history_file_mac(path.filename().string()) != mac) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a directory is kept, and a failed status
    // check also keeps the path.
    if (fs::symlink_status(path, type_ec).type() == fs::file_type::directory) continue;
    files.push_back(path);
  }
  if (ec) {
    return std::unexpected(
        Error(fmt::format("read directory {}", dir.string()), {os_error_text(ec.value())}));
  }
  return files;
}

}  // namespace mp

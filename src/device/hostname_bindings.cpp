#include "device/hostname_bindings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/atomic_file.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

constexpr std::string_view kBindingsFileHeader = "# mac hostname\n";

bool status_readable(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file's text. Error: "read {path}: {why}" in one message, which is all a request's error
// line shows.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(format_error_inline(text.error()));
  return text;
}

// The two tokens of a binding line, or none for blank, comment and malformed lines.
std::optional<std::pair<std::string_view, std::string_view>> binding_tokens(std::string_view line) {
  line = trim_ascii(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto tokens = split_ascii_whitespace(line);
  if (tokens.size() != 2) return std::nullopt;
  return std::pair{tokens[0], tokens[1]};
}

}  // namespace

std::optional<MacAddress> parse_binding_mac(std::string_view token) {
  if (token.find(':') != std::string_view::npos) {
    auto mac = parse_mac_address(token);
    if (!mac) return std::nullopt;
    return *mac;
  }
  return parse_hex_mac(token);
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string without_control_characters(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (byte == 0xc2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    kept += name[i];
  }
  return kept;
}

Result<std::vector<std::pair<MacAddress, std::string>>> load_hostname_bindings(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / kHostnameBindingsFile;
  std::vector<std::pair<MacAddress, std::string>> pairs;
  if (!status_readable(path)) return pairs;
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  for (auto line : split_lines(*text)) {
    auto tokens = binding_tokens(line);
    if (!tokens) continue;
    auto mac = parse_binding_mac(tokens->first);
    if (!mac) continue;
    auto name = without_control_characters(tokens->second);
    if (name.empty()) continue;
    pairs.emplace_back(*mac, std::move(name));
  }
  return pairs;
}

namespace {

// Invalid UTF-8 or a control character would poison the file: every later load and set would
// fail on it. A blank would split the name into tokens, and its line would be dropped at the
// next read or rewrite: the name would be lost at the next start.
Result<void> check_binding_name(std::string_view name) {
  if (!is_valid_utf8(name)) return fail("hostname must be valid UTF-8");
  if (has_control_character(name)) return fail("hostname must not contain control characters");
  if (name.find(' ') != std::string_view::npos) return fail("hostname must not contain blanks");
  return {};
}

// The file rewrite of set_hostname_binding; the caller holds `file_mutex`.
Result<void> rewrite_binding_line(const std::filesystem::path& data_dir, const MacAddress& mac,
                                  std::string_view name) {
  const auto path = data_dir / kHostnameBindingsFile;
  if (const auto ec = make_directories(data_dir))
    return fail(
        fmt::format("create directory {}: {}", data_dir.string(), os_error_text(ec.value())));

  std::map<std::string, std::string> lines;
  if (status_readable(path)) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    for (auto line : split_lines(*text)) {
      auto tokens = binding_tokens(line);
      if (!tokens) continue;
      auto kept = without_control_characters(tokens->second);
      if (!kept.empty()) lines[std::string(tokens->first)] = std::move(kept);
    }
  }
  // Lines for this MAC in any spelling go, so an upper-case or 12-digit line can neither
  // survive a removal nor shadow the new name after a restart.
  std::erase_if(lines, [&](const auto& entry) { return parse_binding_mac(entry.first) == mac; });
  if (!name.empty()) lines[format_mac(mac)] = std::string(name);

  std::string content(kBindingsFileHeader);
  for (const auto& [mac_text, bound_name] : lines) {
    content.append(mac_text).append(" ").append(bound_name).append("\n");
  }
  return replace_file_atomically(path, content);
}

// The request's error line shows one message: it says what was being done, then why.
Result<void> rewrite_or_explain(const std::filesystem::path& data_dir, const MacAddress& mac,
                                std::string_view name) {
  auto done = rewrite_binding_line(data_dir, mac, name);
  if (done) return done;
  return fail(fmt::format("Failed to {} hostname binding for {}: {}",
                          name.empty() ? "remove" : "save", format_mac(mac),
                          format_error_inline(done.error())));
}

}  // namespace

Result<void> set_hostname_binding(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                                  const MacAddress& mac, std::string_view name) {
  if (auto valid = check_binding_name(name); !valid) return valid;
  std::lock_guard writer(bindings.file_mutex);
  return rewrite_or_explain(data_dir, mac, name);
}

Result<void> bind_hostname(HostnameBindings& bindings, const std::filesystem::path& data_dir,
                           const MacAddress& mac, std::string_view name) {
  if (auto valid = check_binding_name(name); !valid) return valid;
  // One writer at a time through both steps: a writer that changed the map and then waited for
  // the file could otherwise be overtaken, leaving the file with the older name.
  std::lock_guard writer(bindings.file_mutex);
  {
    std::lock_guard lock(bindings.mutex);
    if (name.empty()) {
      bindings.names.erase(mac);
    } else {
      bindings.names[mac] = std::string(name);
    }
  }
  return rewrite_or_explain(data_dir, mac, name);
}

}  // namespace mp

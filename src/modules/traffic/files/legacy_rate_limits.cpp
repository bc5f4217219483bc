/*
 * Moves the per-MAC limits of rate_limits.txt into the scheduled-limit file.
 * parse_legacy_rate_limits only turns text into entries and touches no disk.
 * migrate_legacy_rate_limits reads the legacy file, parses it whole, turns each limited entry into
 * a rule, and saves them to the schedule in a single call. It deletes the legacy file only after
 * that save succeeds, or when no entry needed converting.
 */
#include "modules/traffic/files/legacy_rate_limits.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/schedule_file.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/mac_token.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

Result<std::uint64_t> parse_limit(std::string_view token, std::string_view what, std::size_t line) {
  auto value = parse_integer<std::uint64_t>(token);
  if (!value) {
    return std::unexpected(
        Error(fmt::format("invalid {} at line {}", what, line), {value.error()}));
  }
  return *value;
}

// Each call draws a new random id, so converting the same entry twice would give two separate
// rules.
ScheduledLimit all_day_rule(const LegacyRateLimitEntry& entry) {
  return ScheduledLimit{
      .id = new_uuid_v4(),
      .mac = entry.mac,
      .start_hour = 0,
      .start_min = 0,
      .end_hour = 23,
      .end_min = 59,
      .days = 0x7F,
      .wan_rx_rate_limit = entry.rx,
      .wan_tx_rate_limit = entry.tx,
  };
}

}  // namespace

Result<std::vector<LegacyRateLimitEntry>> parse_legacy_rate_limits(std::string_view text) {
  std::vector<LegacyRateLimitEntry> entries;
  const auto lines = split_lines(text);
  // The line numbers reported in errors start at 1 and count comment and blank lines too.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const auto line = trim_ascii(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    const auto tokens = split_ascii_whitespace(line);
    // A line with two or four tokens is skipped without an error, not rejected.
    if (tokens.size() != 3) continue;
    auto mac = parse_mac_token(tokens[0], number);
    // The first bad entry fails the whole parse, and no partial list is returned.
    if (!mac) return std::unexpected(mac.error());
    auto rx = parse_limit(tokens[1], "rx", number);
    if (!rx) return std::unexpected(rx.error());
    auto tx = parse_limit(tokens[2], "tx", number);
    if (!tx) return std::unexpected(tx.error());
    entries.push_back(LegacyRateLimitEntry{*mac, *rx, *tx});
  }
  return entries;
}

Result<void> migrate_legacy_rate_limits(const std::filesystem::path& data_dir) {
  const auto log = logging::get(logging::kStorageTraffic);
  const auto path = data_dir / kLegacyRateLimitsFileName;

  std::string text;
  std::error_code ec;
  // A file that vanished since the caller looked at it simply has no entries.
  if (std::filesystem::exists(path, ec) || ec) {
    auto read = read_utf8_file(path);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  auto entries = parse_legacy_rate_limits(text);
  if (!entries) return std::unexpected(entries.error());

  std::vector<ScheduledLimit> converted;
  for (const auto& entry : *entries) {
    // Only an entry with both limits at 0 is dropped. An entry with one nonzero limit keeps its 0
    // side unchanged in the rule.
    if (entry.rx == 0 && entry.tx == 0) {
      log->debug("Skipping migration of unlimited rate limit for MAC: {}", format_mac(entry.mac));
      continue;
    }
    converted.push_back(all_day_rule(entry));
  }

  // With nothing to convert, the schedule is neither loaded nor saved, but the legacy file is
  // still removed below.
  if (!converted.empty()) {
    auto rules = load_scheduled_limits(data_dir);
    if (!rules) return std::unexpected(rules.error());
    // Drops any existing rule that shares an id with a new rule before appending, so each new id
    // appears once.
    std::erase_if(*rules, [&](const ScheduledLimit& rule) {
      return std::any_of(converted.begin(), converted.end(),
                         [&](const ScheduledLimit& fresh) { return fresh.id == rule.id; });
    });
    rules->insert(rules->end(), converted.begin(), converted.end());
    // One replacement for all entries: a failure leaves the schedule as it was and the legacy
    // file in place, so a retry cannot write any entry twice.
    if (auto saved = save_scheduled_limits(data_dir, *rules); !saved) {
      return std::unexpected(saved.error());
    }
    log->info("Migrated {} legacy rate limit entries from rate_limits.txt to scheduled format",
              converted.size());
  }

  // remove returns false with no error code when the file is already gone. Only a real error is
  // logged, and the migration still reports success.
  if (!std::filesystem::remove(path, ec) && ec) {
    log->warn("Failed to remove legacy rate_limits.txt after migration: {}",
              os_error_text(ec.value()));
  }
  return {};
}

}  // namespace mp

/*
 * Writes and leniently reads the schedule file of rate-limit rules. format_schedule_file builds
 * the whole text, and save_scheduled_limits puts it in place by an atomic replacement.
 * load_scheduled_limits splits the text into trimmed lines, skips blank and '#' lines, and passes
 * each other line with its 1-based number to parse_schedule_line, which drops any line it cannot
 * take instead of failing.
 */
#include "modules/traffic/files/schedule_file.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/stores/schedule_time.hpp"
#include "utils/atomic_file.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/mac_token.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

// Written at the top of every saved file; both lines start with '#', so either reader skips them.
constexpr std::string_view kScheduleFileHeader =
    "# id mac schedule start_hour:start_min end_hour:end_min days rx tx\n"
    "# days: 7位二进制（周一-周日）或逗号分隔（1-7）\n";

std::optional<ScheduledLimit> parse_schedule_line(std::string_view line, std::size_t number) {
  auto fields = split_ascii_whitespace(line);
  std::string id;
  // Eight fields means a leading id, which must be a UUID; once it is erased, the rest line up
  // with a seven-field line. A seven-field line gets an id made up here, so the same line read
  // twice gets two different ids.
  if (fields.size() == 8) {
    if (!is_uuid_text(fields[0])) return std::nullopt;
    id = std::string(fields[0]);
    fields.erase(fields.begin());
  } else if (fields.size() == 7) {
    id = new_uuid_v4();
  } else {
    return std::nullopt;
  }
  if (fields[1] != "schedule") return std::nullopt;
  const auto mac = parse_mac_token(fields[0], number);
  const auto start = parse_hh_mm(fields[2]);
  const auto end = parse_hh_mm(fields[3]);
  const auto days = parse_weekday_mask(fields[4]);
  const auto rx = parse_integer<std::uint64_t>(fields[5]);
  const auto tx = parse_integer<std::uint64_t>(fields[6]);
  // A field that fails to parse drops the whole line, and nothing reports which field it was.
  if (!mac || !start || !end || !days || !rx || !tx) return std::nullopt;
  return ScheduledLimit{
      .id = std::move(id),
      .mac = *mac,
      .start_hour = start->hour,
      .start_min = start->minute,
      .end_hour = end->hour,
      .end_min = end->minute,
      .days = *days,
      .wan_rx_rate_limit = *rx,
      .wan_tx_rate_limit = *tx,
  };
}

}  // namespace

std::string format_schedule_file(std::span<const ScheduledLimit> rules) {
  std::vector<const ScheduledLimit*> sorted;
  sorted.reserve(rules.size());
  for (const auto& rule : rules) sorted.push_back(&rule);
  // Pointers are sorted, not rules, so the caller's span stays untouched. stable_sort keeps list
  // order among rules with the same MAC and start: two rules for one MAC starting at 08:00 come
  // out as given, after one starting at 07:30.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tie(a->mac, a->start_hour, a->start_min) <
           std::tie(b->mac, b->start_hour, b->start_min);
  });
  std::string out(kScheduleFileHeader);
  for (const auto* rule : sorted) {
    out += fmt::format("{} {} schedule {} {} {} {} {}\n", rule->id, format_mac(rule->mac),
                       format_hh_mm(rule->start_hour, rule->start_min),
                       format_hh_mm(rule->end_hour, rule->end_min), format_weekday_mask(rule->days),
                       rule->wan_rx_rate_limit, rule->wan_tx_rate_limit);
  }
  return out;
}

Result<void> save_scheduled_limits(const std::filesystem::path& data_dir,
                                   std::span<const ScheduledLimit> rules) {
  const auto path = data_dir / kScheduleFileName;
  if (auto created = create_parent_directories(path); !created) return created;
  return replace_file_atomically(path, format_schedule_file(rules));
}

Result<std::vector<ScheduledLimit>> load_scheduled_limits(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kScheduleFileName;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // Any error reading the status, not only a missing file, yields an empty list rather than an
  // error.
  if (ec) return std::vector<ScheduledLimit>{};
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  std::vector<ScheduledLimit> rules;
  const auto lines = split_lines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = trim_ascii(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (auto rule = parse_schedule_line(line, i + 1)) rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace mp

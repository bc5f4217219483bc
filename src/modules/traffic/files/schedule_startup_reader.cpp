/*
 * Reads the schedule file once at start-up, strictly. Each line that is not blank or a comment is
 * first checked for shape: seven or eight fields, a UUID id when there are eight, and the keyword.
 * A line of the wrong shape is skipped with a reason. read_rule then parses its values, and the
 * first value that fails ends the whole reading with an error. read_rule also raises the shared
 * needs_rewrite flag when it had to make up an id or turn a 24:00 end into 23:59.
 */
#include "modules/traffic/files/schedule_startup_reader.hpp"

#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/schedule_file.hpp"
#include "modules/traffic/stores/schedule_time.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/mac_token.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

// Both overloads give an error headed "invalid <what> at line <n>". This one adds that heading as
// context to an Error; the other makes the text its cause.
Error at_line(const char* what, std::size_t line, const Error& cause) {
  return cause.context(fmt::format("invalid {} at line {}", what, line));
}

Error at_line(const char* what, std::size_t line, const std::string& cause) {
  return Error(fmt::format("invalid {} at line {}", what, line), {cause});
}

// One line of the right shape; the fields are id (may be empty: make one up), mac, start,
// end, days, rx, tx.
Result<ScheduledLimit> read_rule(const std::vector<std::string_view>& f, std::size_t line,
                                 bool& needs_rewrite) {
  ScheduledLimit rule;
  if (f.size() == 8) {
    rule.id = std::string(f[0]);
  } else {
    rule.id = new_uuid_v4();
    needs_rewrite = true;
  }
  // An eight-field line starts with its id, so every other field sits one place further on.
  const std::size_t base = f.size() == 8 ? 1 : 0;
  auto mac = parse_mac_token(f[base], line);
  if (!mac) return std::unexpected(mac.error());
  rule.mac = *mac;
  auto start = parse_hh_mm(f[base + 2]);
  if (!start) return std::unexpected(at_line("start time", line, start.error()));
  rule.start_hour = start->hour;
  rule.start_min = start->minute;
  // Checked before parse_hh_mm, and only for the end time: it is held as 23:59, which is why the
  // file is due a rewrite.
  if (f[base + 3] == "24:00") {
    rule.end_hour = 23;
    rule.end_min = 59;
    needs_rewrite = true;
  } else {
    auto end = parse_hh_mm(f[base + 3]);
    if (!end) return std::unexpected(at_line("end time", line, end.error()));
    rule.end_hour = end->hour;
    rule.end_min = end->minute;
  }
  auto days = parse_weekday_mask(f[base + 4]);
  if (!days) return std::unexpected(at_line("days format", line, days.error()));
  rule.days = *days;
  auto rx = parse_integer<std::uint64_t>(f[base + 5]);
  if (!rx) return std::unexpected(at_line("rx", line, rx.error()));
  rule.wan_rx_rate_limit = *rx;
  auto tx = parse_integer<std::uint64_t>(f[base + 6]);
  if (!tx) return std::unexpected(at_line("tx", line, tx.error()));
  rule.wan_tx_rate_limit = *tx;
  return rule;
}

}  // namespace

Result<ScheduleFileReading> read_schedule_file_at_startup(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kScheduleFileName;
  ScheduleFileReading reading;
  // A file whose status cannot be read (missing, a dangling link, a link loop, no access to
  // the directory) is no file: nothing is read through it.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return reading;
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
  const auto lines = split_lines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t number = i + 1;
    const auto line = trim_ascii(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    const auto fields = split_ascii_whitespace(line);
    if (fields.size() != 7 && fields.size() != 8) {
      // The reason names the count; for example, a line of six fields is skipped as "6 fields".
      reading.skipped.push_back({number, fmt::format("{} fields", fields.size())});
      continue;
    }
    if (fields.size() == 8 && !is_uuid_text(fields[0])) {
      reading.skipped.push_back({number, "the id is not a UUID"});
      continue;
    }
    const std::size_t base = fields.size() == 8 ? 1 : 0;
    if (fields[base + 1] != "schedule") {
      reading.skipped.push_back({number, "the keyword is not \"schedule\""});
      continue;
    }
    auto rule = read_rule(fields, number, reading.needs_rewrite);
    // A line of the right shape with a bad value fails the whole reading, and the rules collected
    // so far are dropped with it.
    if (!rule) return std::unexpected(rule.error());
    reading.rules.push_back(std::move(*rule));
  }
  return reading;
}

}  // namespace mp

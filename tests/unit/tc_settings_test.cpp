/*
 * Tests the text parsers for tc order, tc backend and log level: matching ignores case but not
 * surrounding blanks, and an unmatched word gives nullopt.
 */
#include "ebpf/tc_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/validate.hpp"

namespace mp {
namespace {

// Every text goes through both parsers, and at most one of them matches. The Kelvin sign row shows
// that case folding goes beyond ASCII, since U+212A matches k.
TEST(TcSettings, ParsesCaseInsensitivelyWithoutTrimming) {
  struct Row {
    const char* name;
    std::string text;
    // Compared as the enum's underlying values, so a reordering of TcOrder or TcBackend shows up
    // here.
    std::optional<int> order;    // numeric value of TcOrder
    std::optional<int> backend;  // numeric value of TcBackend
  };
  const Row rows[] = {
      {"first", "first", 0, std::nullopt},
      {"default", "Default", 1, std::nullopt},
      {"last", "LAST", 2, std::nullopt},
      {"before", "BEFORE", 3, std::nullopt},
      {"after", "aFtEr", 4, std::nullopt},
      {"auto", "AUTO", std::nullopt, 0},
      {"tcx", "Tcx", std::nullopt, 1},
      {"netlink", "netlink", std::nullopt, 2},
      {"kelvin sign folds to k", "NETLIN\u212A", std::nullopt, 2},
      {"blank around is not trimmed", " first", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"prefix only", "befor", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto order = parse_tc_order(row.text);
    const auto backend = parse_tc_backend(row.text);
    EXPECT_EQ(order ? std::optional(static_cast<int>(*order)) : std::nullopt, row.order);
    EXPECT_EQ(backend ? std::optional(static_cast<int>(*backend)) : std::nullopt, row.backend);
  }
}

// Only the five listed names are accepted. "error" maps to spdlog's err level, but the word "err"
// itself is rejected.
TEST(LogLevel, MapsTheFiveNamesInAnyCase) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<spdlog::level::level_enum> expected;
  };
  const Row rows[] = {
      {"trace", "trace", spdlog::level::trace},   {"debug", "Debug", spdlog::level::debug},
      {"info", "INFO", spdlog::level::info},      {"warn", "WARN", spdlog::level::warn},
      {"error", "error", spdlog::level::err},     {"unknown word", "verbose", std::nullopt},
      {"spdlog's own name", "err", std::nullopt}, {"trailing blank", "info ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_log_level(row.text), row.expected);
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests the accumulator snapshot file format. It checks the exact pretty-printed bytes of a known
 * snapshot and its round trip through decoding. It checks byte equality with an encoding built
 * through a JSON tree over edge cases. It also checks the reader's handling of absent, unknown,
 * duplicate, negative, short and truncated input, including the exact error text.
 * small_accumulator is encoded as kExpected, and ReadingRules derives malformed variants from
 * kExpected with replace_once.
 */
#include <gtest/gtest.h>

#include "modules/traffic/files/accumulator_file.hpp"
#include "support/accumulator_json_tree.hpp"
#include "utils/json_value.hpp"
#include "utils/strict_json.hpp"

namespace mp {
namespace {

// Only samples, max and min are set; avg and the percentiles keep their defaults, which kExpected
// shows as 0.
MetricStats stats(std::vector<std::uint64_t> samples, std::uint64_t max, std::uint64_t min) {
  MetricStats s;
  s.samples = std::move(samples);
  s.max = max;
  s.min = min;
  return s;
}

DeviceStatsAccumulator small_accumulator() {
  DeviceStatsAccumulator a;
  a.ts_start_ms = 1000;
  a.ts_end_ms = 2000;
  a.wan_rx_rate = stats({5, 7}, 7, 5);
  // An empty rate: no samples, max 0 and min at the largest uint64, which kExpected writes out in
  // full.
  a.wan_tx_rate = stats({}, 0, 18446744073709551615ull);
  a.bytes_start.wan_rx = 10;
  a.bytes_start.wan_tx = 11;
  a.bytes.wan_rx = 12;
  a.bytes.wan_tx = 13;
  a.lan_rx_rate = stats({1}, 1, 1);
  a.lan_tx_rate = stats({2}, 2, 2);
  a.bytes_start.lan_rx = 14;
  a.bytes_start.lan_tx = 15;
  a.bytes.lan_rx = 16;
  a.bytes.lan_tx = 17;
  a.last_online_ts = 18;
  // An address is present so that ReadingRules can tell that removing the ipv4 key reads back as
  // none.
  a.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 20};
  // Both flags are false, which lets ReadingRules expect needs_recalibration to be false for every
  // readable row.
  a.is_first_sample = false;
  a.needs_recalibration = false;
  return a;
}

// Two-space indentation, one array element per line, keys in field order. Wrapping the middle
// block in std::string lets + join string literals that could not be added as pointers.
const std::string kExpected =
    "{\n  \"saved_at_ms\": 1765645500123,\n  \"accumulators\": [\n    [\n      \"001a2b3c4d5e\",\n"
    "      {\n        \"ts_start_ms\": 1000,\n        \"ts_end_ms\": 2000,\n"
    "        \"wan_rx_rate\": " +
    std::string(
        "{\n          \"samples\": [\n            5,\n            7\n          ],\n"
        "          \"avg\": 0,\n          \"max\": 7,\n          \"min\": 5,\n"
        "          \"p90\": 0,\n          \"p95\": 0,\n          \"p99\": 0\n        },\n") +
    "        \"wan_tx_rate\": {\n          \"samples\": [],\n          \"avg\": 0,\n"
    "          \"max\": 0,\n          \"min\": 18446744073709551615,\n          \"p90\": 0,\n"
    "          \"p95\": 0,\n          \"p99\": 0\n        },\n"
    "        \"wan_rx_bytes_start\": 10,\n        \"wan_tx_bytes_start\": 11,\n"
    "        \"wan_rx_bytes\": 12,\n        \"wan_tx_bytes\": 13,\n"
    "        \"lan_rx_rate\": {\n          \"samples\": [\n            1\n          ],\n"
    "          \"avg\": 0,\n          \"max\": 1,\n          \"min\": 1,\n          \"p90\": 0,\n"
    "          \"p95\": 0,\n          \"p99\": 0\n        },\n"
    "        \"lan_tx_rate\": {\n          \"samples\": [\n            2\n          ],\n"
    "          \"avg\": 0,\n          \"max\": 2,\n          \"min\": 2,\n          \"p90\": 0,\n"
    "          \"p95\": 0,\n          \"p99\": 0\n        },\n"
    "        \"lan_rx_bytes_start\": 14,\n        \"lan_tx_bytes_start\": 15,\n"
    "        \"lan_rx_bytes\": 16,\n        \"lan_tx_bytes\": 17,\n        \"last_online_ts\": "
    "18,\n"
    "        \"ipv4\": [\n          192,\n          168,\n          1,\n          20\n        ],\n"
    "        \"is_first_sample\": false,\n        \"needs_recalibration\": false\n      }\n"
    "    ]\n  ]\n}";

TEST(AccumulatorFile, ExactBytesAndRoundTrip) {
  AccumulatorSnapshot snapshot{1'765'645'500'123, {{"001a2b3c4d5e", small_accumulator()}}};
  const auto text = encode_accumulator_snapshot(snapshot);
  EXPECT_EQ(text, kExpected);
  auto back = decode_accumulator_snapshot(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->saved_at_ms, snapshot.saved_at_ms);
  ASSERT_EQ(back->accumulators.size(), 1u);
  // Comparing the whole accumulator checks that every field survives decoding, not only the ones
  // asserted above.
  EXPECT_EQ(back->accumulators[0], snapshot.accumulators[0]);

  // An empty array is written as [] on one line, unlike non-empty arrays.
  AccumulatorSnapshot empty{0, {}};
  EXPECT_EQ(encode_accumulator_snapshot(empty),
            "{\n  \"saved_at_ms\": 0,\n  \"accumulators\": []\n}");
}

// Replaces only the first match. When the pattern is absent the text comes back unchanged, so a
// row whose pattern has a typo tests kExpected itself.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AccumulatorFile, SameBytesAsTheJsonTree) {
  // A fresh accumulator gives the empty-lists, no-address case named in the rows.
  DeviceStatsAccumulator fresh = new_device_stats_accumulator(1'765'645'500'000);
  DeviceStatsAccumulator flags = small_accumulator();
  flags.is_first_sample = true;
  flags.needs_recalibration = true;
  flags.ipv4 = std::nullopt;
  DeviceStatsAccumulator extremes = small_accumulator();
  // The largest uint64 in samples, max and a byte count, beside 0, checks that large numbers print
  // exactly as the tree does.
  extremes.lan_rx_rate =
      stats({0, 18446744073709551615ull, 10, 9, 100}, 18446744073709551615ull, 0);
  extremes.ipv4 = std::array<std::uint8_t, 4>{0, 255, 10, 9};
  extremes.bytes.wan_rx = 18446744073709551615ull;
  struct Row {
    const char* name;
    AccumulatorSnapshot snapshot;
  };
  const Row rows[] = {
      {"no accumulator", {7, {}}},
      {"a fresh hour: empty lists, no address", {1, {{"001a2b3c4d5e", fresh}}}},
      {"flags set", {2, {{"001a2b3c4d5e", flags}}}},
      {"extreme numbers", {3, {{"001a2b3c4d5e", extremes}}}},
      {"several pairs in the given order",
       {4, {{"ffffffffffff", extremes}, {"000000000001", fresh}, {"001a2b3c4d5e", flags}}}},
      {"a key that needs escapes and invalid UTF-8", {5, {{"a\"b\\c\n\x01\xff", fresh}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing against the tree helper's output checks every row byte for byte, including the
    // order in which pairs are given.
    EXPECT_EQ(encode_accumulator_snapshot(row.snapshot),
              test::accumulator_snapshot_through_json_tree(row.snapshot));
  }
}

TEST(AccumulatorFile, ReadingRules) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;  // nullptr: read
    bool has_ipv4;
  };
  const Row rows[] = {
      {"as written", kExpected, nullptr, true},
      {"ipv4 absent reads as none",
       replace_once(
           kExpected,
           "\"ipv4\": [\n          192,\n          168,\n          1,\n          20\n        ],\n",
           ""),
       nullptr, false},
      {"needs_recalibration absent reads as false",
       replace_once(kExpected, ",\n        \"needs_recalibration\": false", ""), nullptr, true},
      {"unknown keys skipped",
       replace_once(kExpected, "\"ts_start_ms\"", "\"extra\": [1],\n \"ts_start_ms\""), nullptr,
       true},
      {"missing accumulator key", replace_once(kExpected, "\"ts_end_ms\": 2000,\n", ""),
       "missing field `ts_end_ms`", true},
      {"missing rate key",
       replace_once(kExpected, "\"p99\": 0\n        },\n        \"wan_tx_rate\"",
                    "\"p98\": 0\n        },\n        \"wan_tx_rate\""),
       "missing field `p99`", true},
      {"key given twice",
       replace_once(kExpected, "\"ts_end_ms\": 2000,", "\"ts_end_ms\": 2000, \"ts_end_ms\": 3,"),
       "duplicate field `ts_end_ms` at line 8 column 38", true},
      {"negative count", replace_once(kExpected, "\"wan_rx_bytes\": 12", "\"wan_rx_bytes\": -12"),
       "invalid value: integer `-12`, expected u64", true},
      {"pair of one", "{\"saved_at_ms\": 1, \"accumulators\": [[\"001a2b3c4d5e\"]]}",
       "invalid length 1, expected a tuple of size 2", true},
      {"cut short", kExpected.substr(0, 200), "EOF while parsing a value at line 11 column 6",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = decode_accumulator_snapshot(row.text);
    // Every readable row must give one pair, the expected ipv4 presence, and needs_recalibration
    // false, whether that key was written or absent.
    if (row.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      ASSERT_EQ(read->accumulators.size(), 1u);
      EXPECT_EQ(read->accumulators[0].second.ipv4.has_value(), row.has_ipv4);
      EXPECT_FALSE(read->accumulators[0].second.needs_recalibration);
    } else {
      ASSERT_FALSE(read.has_value());
      // Messages must match exactly, so any change in the reader's wording fails these rows.
      EXPECT_EQ(read.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace mp

#pragma once

// Strict JSON reading and safe JSON writing shared by every file reader and request decoder.
//
// nlohmann's own DOM parser keeps the last of two equal keys and has no depth limit, so reading
// goes through `parse_strict_json` (a SAX builder that keeps the first of two equal keys, marks
// the repeat, and refuses deeper nesting), and records are decoded from the resulting value with
// `decode_record` and the typed readers below. Error texts follow the usual serde-style forms:
//   "duplicate field `mac` at line 1 column 20"   a field of the record given twice in one object
//   "missing field `quota`"              a required field absent (first in declaration order)
//   "invalid type: string \"x\", expected u64"
//   "invalid value: integer `-1`, expected u64"   (out of the field's range)
//   "invalid length 2, expected struct Foo with 4 elements"   (array form of a record)
//   "trailing characters at line 1 column 5", "EOF while parsing a value at line 1 column 0",
//   "recursion limit exceeded at line 1 column 129", "expected value at line 2 column 3"
// Syntax errors carry " at line L column C"; decoding errors carry no position.
//
// Example decoder:
//   Result<TrafficQuota> decode_traffic_quota(const json::Value& v) {
//     TrafficQuota q;
//     auto done = json::decode_record(v, "struct TrafficQuota", {
//         json::optional_field("minute_bytes", q.minute_bytes),
//         json::field("hourly_bytes", q.hourly_bytes), ...});
//     if (!done) return std::unexpected(done.error());
//     return q;
//   }
// Nested records: json::field("quota", e.quota, decode_traffic_quota).

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"
#include "utils/json_value.hpp"

namespace mp::json {

// serde_json's nesting limit; deeper input is refused instead of exhausting anything.
inline constexpr std::size_t kDefaultMaxDepth = 128;

// Parses exactly one JSON value with only white space around it. Refuses nesting deeper than
// `max_depth` and every syntax error, with the texts above. A key repeated in one object is left
// to decode_record, which refuses it only when the record has a field of that name (keys that
// are not fields are skipped, however often they come).
Result<Value> parse_strict_json(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Compact and two-space pretty text. Invalid UTF-8 in strings is replaced (U+FFFD), so writing
// can never throw.
std::string dump_compact(const Value& value);
std::string dump_pretty(const Value& value);

// The serde-style description of what a value is, for "invalid type" texts:
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_unexpected(const Value& value);

// "invalid type: {describe_unexpected(value)}, expected {expected}".
Error invalid_type(const Value& value, std::string_view expected);

// "invalid value: integer `300`, expected u8".
Error integer_out_of_range(const Value& value, std::string_view expected);

// "invalid length 3, expected an array of length 4" and its expectation text.
Error invalid_array_length(std::size_t got, std::size_t wanted);
std::string fmt_array_expectation(std::size_t n);

// --- typed value readers -----------------------------------------------------------------------

Result<std::uint64_t> read_u64(const Value& value);
Result<std::int64_t> read_i64(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);

// An unsigned or signed integer of type T: no floats, no negatives for unsigned, range-checked
// ("invalid value: integer `300`, expected u8").
template <typename T>
Result<T> read_integer(const Value& value);

// Generic reading into a field; overloads for integers, bool, std::string, std::optional (null or
// absent is none), std::vector, std::array (exact length) and Value (taken as is).
Result<void> read_into(const Value& value, std::uint8_t& out);
Result<void> read_into(const Value& value, std::uint16_t& out);
Result<void> read_into(const Value& value, std::uint32_t& out);
Result<void> read_into(const Value& value, std::uint64_t& out);
Result<void> read_into(const Value& value, std::int32_t& out);
Result<void> read_into(const Value& value, std::int64_t& out);
Result<void> read_into(const Value& value, bool& out);
Result<void> read_into(const Value& value, std::string& out);
Result<void> read_into(const Value& value, Value& out);
template <typename T>
Result<void> read_into(const Value& value, std::optional<T>& out);
template <typename T>
Result<void> read_into(const Value& value, std::vector<T>& out);
template <typename T, std::size_t N>
Result<void> read_into(const Value& value, std::array<T, N>& out);

template <typename T>
Result<void> read_into(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto done = read_into(value, inner); !done) return done;
  out = std::move(inner);
  return {};
}

template <typename T>
Result<void> read_into(const Value& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    T item{};
    if (auto done = read_into(element, item); !done) return done;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <typename T, std::size_t N>
Result<void> read_into(const Value& value, std::array<T, N>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, fmt_array_expectation(N)));
  if (value.size() != N) return std::unexpected(invalid_array_length(value.size(), N));
  std::array<T, N> items{};
  for (std::size_t i = 0; i < N; ++i) {
    if (auto done = read_into(value[i], items[i]); !done) return done;
  }
  out = items;
  return {};
}

// --- records -----------------------------------------------------------------------------------

// One field of a record: its key, whether it may be absent, and how to read its value.
struct FieldSpec {
  std::string_view name;
  bool required = true;
  std::function<Result<void>(const Value&)> read;
};

// A required field read with read_into.
template <typename T>
FieldSpec field(std::string_view name, T& out) {
  return FieldSpec{name, true, [&out](const Value& v) { return read_into(v, out); }};
}

// An optional value is never required: absent and null both read as none.
template <typename T>
FieldSpec field(std::string_view name, std::optional<T>& out) {
  return FieldSpec{name, false, [&out](const Value& v) { return read_into(v, out); }};
}

// A field that may be absent; absent keeps `out` as it is (the record's default).
template <typename T>
FieldSpec optional_field(std::string_view name, T& out) {
  return FieldSpec{name, false, [&out](const Value& v) { return read_into(v, out); }};
}

// A required field read by a record decoder `Result<T> decode(const Value&)`.
template <typename T, typename Decode>
FieldSpec field(std::string_view name, T& out, Decode decode) {
  return FieldSpec{name, true, [&out, decode](const Value& v) -> Result<void> {
                     auto decoded = decode(v);
                     if (!decoded) return std::unexpected(decoded.error());
                     out = std::move(*decoded);
                     return {};
                   }};
}

template <typename T, typename Decode>
FieldSpec optional_field(std::string_view name, T& out, Decode decode) {
  return FieldSpec{name, false, [&out, decode](const Value& v) -> Result<void> {
                     auto decoded = decode(v);
                     if (!decoded) return std::unexpected(decoded.error());
                     out = std::move(*decoded);
                     return {};
                   }};
}

// Decodes a record given as an object (keys in any order, unknown keys skipped even when
// repeated, a field given twice refused, the first missing required field in declaration order
// refused) or as an array of exactly all field values in declaration order ("invalid length {},
// expected {} with {} elements"). `expectation` names the record in type errors, e.g. "struct
// TrafficQuota". Fields are read in document order, so the first bad value found is the one
// reported.
Result<void> decode_record(const Value& value, std::string_view expectation,
                           std::initializer_list<FieldSpec> fields);

// --- implementation details of the templates above ---------------------------------------------

template <typename T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <typename T>
Result<T> read_integer(const Value& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  constexpr auto name = integer_type_name<T>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(integer_out_of_range(value, name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return std::unexpected(integer_out_of_range(value, name));
      if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return std::unexpected(integer_out_of_range(value, name));
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return std::unexpected(integer_out_of_range(value, name));
      }
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace mp::json

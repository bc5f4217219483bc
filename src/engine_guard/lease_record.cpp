/*
 * Turns a LeaseRecord into one JSON line and back. Serializing writes the four fields in a fixed
 * order. Parsing runs nlohmann's callback parser, which notes any top-level key given twice. It
 * then accepts either an object holding all four keys or a four-element array, and hands the
 * values to from_values for their type checks. Malformed input yields nullopt rather than an
 * exception.
 */
#include "engine_guard/lease_record.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace mp {
namespace {

constexpr std::array<std::string_view, 4> kFields = {"product", "interface", "pid", "token"};

// Only whole numbers in 0..4294967295 pass. A negative signed value such as -1 is refused before
// the unsigned read, which would otherwise wrap it. 4294967296 passes the type test but fails the
// range test, and a float such as 7.0 fails the type test.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
  if (value.is_number_integer() && value.get<std::int64_t>() < 0) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<LeaseRecord> from_values(const nlohmann::json& product,
                                       const nlohmann::json& interface, const nlohmann::json& pid,
                                       const nlohmann::json& token) {
  if (!product.is_string() || !interface.is_string() || !token.is_string()) return std::nullopt;
  const auto number = as_u32(pid);
  if (!number) return std::nullopt;
  return LeaseRecord{product.get<std::string>(), interface.get<std::string>(), *number,
                     token.get<std::string>()};
}

}  // namespace

std::string serialize_lease_record(const LeaseRecord& record) {
  nlohmann::ordered_json json;
  json["product"] = record.product;
  json["interface"] = record.interface;
  json["pid"] = record.pid;
  json["token"] = record.token;
  // The replace handler substitutes invalid UTF-8 in a string field instead of throwing, so
  // serializing cannot fail on it.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<LeaseRecord> deserialize_lease_record(std::string_view text) {
  // The DOM keeps the last of two equal keys; a record with a field twice is refused, so the
  // top-level keys are watched while parsing.
  bool duplicate = false;
  std::array<bool, kFields.size()> seen{};
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 holds the outermost object's keys, so a nested key such as an inner "pid" is not
    // counted as a duplicate.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (key == kFields[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
      }
    }
    // Returning true keeps every element; the callback only watches.
    return true;
  };
  // With exceptions off, malformed JSON or trailing text gives a discarded value instead of a
  // throw.
  nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (json.is_discarded() || duplicate) return std::nullopt;

  if (json.is_array()) {
    // The array form is positional, so a five-element array is refused rather than cut short.
    if (json.size() != kFields.size()) return std::nullopt;
    return from_values(json[0], json[1], json[2], json[3]);
  }
  if (!json.is_object()) return std::nullopt;
  // Only presence is checked here; extra keys pass and are ignored.
  for (auto field : kFields) {
    if (!json.contains(std::string(field))) return std::nullopt;
  }
  return from_values(json["product"], json["interface"], json["pid"], json["token"]);
}

}  // namespace mp

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mp {

inline constexpr std::string_view kProductName = "marrowtide-pellmoray";

// What a lease file holds: who owns the interface, and the token that proves which start
// wrote the file.
struct LeaseRecord {
  std::string product;
  std::string interface;
  std::uint32_t pid = 0;
  std::string token;
};

// One compact JSON line without a line end, keys in field order.
std::string serialize_lease_record(const LeaseRecord& record);

// Accepts the object form (keys in any order, unknown keys ignored) and the array form of the
// four values in field order. Anything else (missing, duplicate or mistyped field, trailing
// text) is unreadable, which callers treat as a stale lease.
std::optional<LeaseRecord> deserialize_lease_record(std::string_view text);

}  // namespace mp

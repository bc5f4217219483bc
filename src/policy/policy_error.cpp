/*
 * Maps each PolicyErrorCode to its wire code, text name and HTTP status through parallel tables
 * indexed by the enum's integer. It also renders errors as one-line text, or as a debug form for
 * test reports whose strings are quoted by debug_quoted.
 */
#include "policy/policy_error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace mp::policy {
namespace {

// Both tables are indexed by the enum's integer, so entry i must keep the order of PolicyErrorCode
// value i, as kPolicyErrorHttpStatus does; e.g. revision_conflict (2) gives "revision_conflict",
// "RevisionConflict" and 409.
constexpr std::array<std::string_view, 7> kPolicyWireCodes = {
    "validation_failed", "capacity_exceeded",   "revision_conflict", "conflict",
    "unavailable",       "verification_failed", "rollback_failed"};
constexpr std::array<std::string_view, 7> kPolicyCodeNames = {
    "ValidationFailed", "CapacityExceeded",   "RevisionConflict", "Conflict",
    "Unavailable",      "VerificationFailed", "RollbackFailed"};

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

PolicyError policy_error(PolicyErrorCode code, std::string message,
                         std::optional<std::string> field) {
  return PolicyError{code, std::move(message), std::move(field)};
}

std::string_view wire_code(PolicyErrorCode code) {
  return kPolicyWireCodes[static_cast<std::size_t>(code)];
}

std::string_view code_name(PolicyErrorCode code) {
  return kPolicyCodeNames[static_cast<std::size_t>(code)];
}

std::uint16_t http_status(PolicyErrorCode code) {
  return kPolicyErrorHttpStatus[static_cast<std::size_t>(code)];
}

std::string to_text(const PolicyError& error) {
  return fmt::format("{}: {}", code_name(error.code), error.message);
}

std::string to_debug_text(const PolicyError& error, bool multi_line) {
  // An absent field shows as None, a present one as Some("...") with the same escaping.
  const std::string field =
      error.field ? fmt::format("Some({})", debug_quoted(*error.field)) : "None";
  if (!multi_line) {
    return fmt::format("PolicyError {{ code: {}, message: {}, field: {} }}", code_name(error.code),
                       debug_quoted(error.message), field);
  }
  return fmt::format("PolicyError {{\n    code: {},\n    message: {},\n    field: {},\n}}",
                     code_name(error.code), debug_quoted(error.message), field);
}

void PrintTo(const PolicyError& error, std::ostream* out) {
  *out << to_debug_text(error);
}

}  // namespace mp::policy

#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace mp::policy {

// The integer is the index into kPolicyErrorHttpStatus.
enum class PolicyErrorCode : std::uint8_t {
  validation_failed = 0,
  capacity_exceeded = 1,
  revision_conflict = 2,
  conflict = 3,
  unavailable = 4,
  verification_failed = 5,
  rollback_failed = 6,
};

inline constexpr std::array<std::uint16_t, 7> kPolicyErrorHttpStatus = {400, 400, 409, 409,
                                                                        503, 500, 500};

// The error of every engine operation.
struct PolicyError {
  PolicyErrorCode code = PolicyErrorCode::unavailable;
  std::string message;
  // The request field at fault ("idempotencyKey", "policies[3].rateLimit", ...).
  std::optional<std::string> field;
  bool operator==(const PolicyError&) const = default;
};

PolicyError policy_error(PolicyErrorCode code, std::string message,
                         std::optional<std::string> field = std::nullopt);

// "validation_failed", ...: the code in replies.
std::string_view wire_code(PolicyErrorCode code);
// "ValidationFailed", ...: the code in the text form.
std::string_view code_name(PolicyErrorCode code);
std::uint16_t http_status(PolicyErrorCode code);

// "ValidationFailed: invalid MAC address"; the field is not part of it.
std::string to_text(const PolicyError& error);

// `PolicyError { code: ValidationFailed, message: "invalid MAC address", field: Some("x") }`, or
// one field per line in the multi-line form.
std::string to_debug_text(const PolicyError& error, bool multi_line = false);

// The debug form, for test reports.
void PrintTo(const PolicyError& error, std::ostream* out);

}  // namespace mp::policy

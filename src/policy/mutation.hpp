#pragma once

// A mutation request turned into the desired snapshot: validation in a fixed order with fixed
// messages, canonical MACs, other owners untouched, ids kept per device, devices in key order.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_error.hpp"
#include "policy/policy_records.hpp"

namespace mp::policy {

inline constexpr std::size_t kMaxIdempotencyKeyChars = 128;
inline constexpr std::uint64_t kMaxPolicyRateBitsPerSecond = 100'000'000'000ULL;
inline constexpr std::uint64_t kMinNonzeroRateBitsPerSecond = 8;

// "AA:BB:CC:DD:EE:FF" from any text that is twelve hex digits once every "-" and ":" is gone.
// Error: ValidationFailed "invalid MAC address", field "device.value".
std::expected<std::string, PolicyError> normalize_mac(std::string_view text);

// "mac:" and the canonical MAC; empty when the value does not normalize.
std::string device_key(const DeviceIdentity& device);

// The device keys of `owner`'s policies, in list order; values that do not normalize are left out.
std::vector<std::string> owner_device_keys(const std::vector<StoredDevicePolicy>& policies,
                                           const PolicyOwner& owner);

// Orders two policies by their device keys, byte by byte.
bool compare_device_keys(const StoredDevicePolicy& a, const StoredDevicePolicy& b);

// The snapshot the request asks for, on top of the current policies; never checks
// expectedRevision. `new_id` draws the ids of devices new to the owner.
std::expected<PolicySnapshot, PolicyError> build_desired_snapshot(
    const std::vector<StoredDevicePolicy>& current, std::uint64_t current_revision,
    const PolicyMutationRequest& request, std::string (*new_id)() = nullptr);

}  // namespace mp::policy

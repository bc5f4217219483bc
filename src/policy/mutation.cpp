/*
 * Turns a policy mutation request into the full desired snapshot, and supplies the MAC helpers the
 * engine uses to digest requests and list an owner's devices. Validation runs in a fixed order and
 * the first failure is returned: idempotency key, owner, policy count, then each entry's MAC,
 * duplicate check and limits. The requesting owner's current policies are all replaced, but their
 * ids are kept for each MAC still requested. Policies of other owners are carried over unchanged.
 * Every new entry gets the next revision, and the list comes back stably sorted by device key.
 */
#include "policy/mutation.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace mp::policy {
namespace {

bool is_mac_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t count_scalar_values(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool is_blank_text(std::string_view text) {
  return trim(text).empty();
}

std::string mac_device_key(std::string_view canonical) {
  return "mac:" + std::string(canonical);
}

PolicyError validation_error(std::string message, std::string field) {
  return policy_error(PolicyErrorCode::validation_failed, std::move(message), std::move(field));
}

// The upper bound applies even to a disabled rate limit. The zero and minimum checks below apply
// only when it is enabled, so a disabled limit may hold zeros.
std::expected<void, PolicyError> check_policy_input(const DevicePolicyInput& input,
                                                    std::size_t index) {
  if (const auto& rate = input.rate_limit) {
    const auto field = fmt::format("policies[{}].rateLimit", index);
    if (rate->upload_bits_per_second > kMaxPolicyRateBitsPerSecond ||
        rate->download_bits_per_second > kMaxPolicyRateBitsPerSecond) {
      return std::unexpected(validation_error("rate limit exceeds the supported maximum", field));
    }
    if (rate->enabled) {
      if (rate->upload_bits_per_second == 0 && rate->download_bits_per_second == 0) {
        return std::unexpected(
            validation_error("an enabled rate limit requires an upload or download limit", field));
      }
      const auto too_small = [](std::uint64_t bits) {
        // Zero passes because it is allowed for one direction, while 1 to 7 fail. Both directions
        // at zero are already refused above.
        return bits != 0 && bits < kMinNonzeroRateBitsPerSecond;
      };
      if (too_small(rate->upload_bits_per_second) || too_small(rate->download_bits_per_second)) {
        return std::unexpected(
            validation_error("a non-zero rate must be at least 8 bits per second", field));
      }
    }
  }
  // A disabled quota may keep a zero limit. Only an enabled one is refused.
  if (input.quota && input.quota->enabled && input.quota->limit_bytes == 0) {
    return std::unexpected(validation_error("an enabled quota requires a positive byte limit",
                                            fmt::format("policies[{}].quota.limitBytes", index)));
  }
  return {};
}

}  // namespace

// Separators may appear anywhere or not at all, so "aa-bbCC:ddeeff" gives "AA:BB:CC:DD:EE:FF".
// Lowercase letters are upcased as digits are collected.
std::expected<std::string, PolicyError> normalize_mac(std::string_view text) {
  std::string digits;
  digits.reserve(12);
  for (const char c : text) {
    if (c == '-' || c == ':') continue;
    // The digit count is checked before the push, so a thirteenth digit fails at once, not only
    // after the loop.
    if (!is_mac_hex_digit(c) || digits.size() == 12) {
      return std::unexpected(validation_error("invalid MAC address", "device.value"));
    }
    digits.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (digits.size() != 12)
    return std::unexpected(validation_error("invalid MAC address", "device.value"));
  std::string canonical;
  canonical.reserve(17);
  // i takes the values 0, 2, ..., 10, and a colon goes before every pair but the first: six pairs
  // and five colons make 17 characters.
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i > 0) canonical.push_back(':');
    canonical.append(digits, i, 2);
  }
  return canonical;
}

std::string device_key(const DeviceIdentity& device) {
  auto canonical = normalize_mac(device.value);
  // The empty key sorts before any "mac:" key, so policies whose MAC does not normalize come first
  // in a sorted list.
  return canonical ? mac_device_key(*canonical) : std::string();
}

std::vector<std::string> owner_device_keys(const std::vector<StoredDevicePolicy>& policies,
                                           const PolicyOwner& owner) {
  std::vector<std::string> keys;
  for (const auto& policy : policies) {
    if (policy.owner != owner) continue;
    if (auto canonical = normalize_mac(policy.device.value))
      keys.push_back(mac_device_key(*canonical));
  }
  return keys;
}

bool compare_device_keys(const StoredDevicePolicy& a, const StoredDevicePolicy& b) {
  return device_key(a.device) < device_key(b.device);
}

// The field of an entry error names the first failing index. The overflow check comes after all
// validation, so a bad request at the last revision reports its validation error.
std::expected<PolicySnapshot, PolicyError> build_desired_snapshot(
    const std::vector<StoredDevicePolicy>& current, std::uint64_t current_revision,
    const PolicyMutationRequest& request, std::string (*new_id)()) {
  const auto& key = request.idempotency_key;
  if (is_blank_text(key) || count_scalar_values(key) > kMaxIdempotencyKeyChars) {
    return std::unexpected(
        validation_error("idempotency key must contain 1 to 128 characters", "idempotencyKey"));
  }
  if (is_blank_text(request.owner.product) || is_blank_text(request.owner.instance)) {
    return std::unexpected(validation_error("owner product and instance are required", "owner"));
  }
  if (request.policies.size() > kMaxDevicePolicies) {
    return std::unexpected(policy_error(
        PolicyErrorCode::capacity_exceeded,
        fmt::format("at most {} device policies are allowed", kMaxDevicePolicies), "policies"));
  }

  std::vector<std::string> canonical_macs;
  canonical_macs.reserve(request.policies.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < request.policies.size(); ++i) {
    const auto& input = request.policies[i];
    auto canonical = normalize_mac(input.device.value);
    if (!canonical) return std::unexpected(canonical.error());
    // Duplicates are found after canonicalization, so "aa:bb:cc:dd:ee:ff" and "AABBCCDDEEFF" count
    // as the same device.
    if (!seen.insert(*canonical).second) {
      return std::unexpected(
          validation_error("duplicate device policy", fmt::format("policies[{}].device", i)));
    }
    if (auto checked = check_policy_input(input, i); !checked)
      return std::unexpected(checked.error());
    canonical_macs.push_back(std::move(*canonical));
  }

  // Keyed by canonical MAC: the same order as by device key, the prefix being common.
  std::map<std::string, std::string> owner_ids;
  std::vector<StoredDevicePolicy> result;
  result.reserve(current.size() + request.policies.size());
  // The requesting owner's old policies are never copied into the result. One with a MAC that does
  // not normalize simply disappears, since it also gets no id entry.
  for (const auto& policy : current) {
    if (policy.owner != request.owner) {
      result.push_back(policy);
      continue;
    }
    if (auto canonical = normalize_mac(policy.device.value)) {
      owner_ids.insert_or_assign(std::move(*canonical), policy.id);
    }
  }

  // The revision only grows between rollbacks: wrapping to 0 would reuse every revision a
  // client may still hold, so the last one takes no further change.
  if (current_revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        policy_error(PolicyErrorCode::capacity_exceeded,
                     fmt::format("policy revision {} cannot be raised", current_revision)));
  }
  const std::uint64_t revision = current_revision + 1;
  for (std::size_t i = 0; i < request.policies.size(); ++i) {
    const auto& input = request.policies[i];
    StoredDevicePolicy policy;
    const auto known = owner_ids.find(canonical_macs[i]);
    // A MAC the owner already had keeps its id across revisions. Otherwise `new_id` is called, or
    // a random UUID is used when it is null.
    policy.id = known != owner_ids.end() ? known->second : (new_id ? new_id() : new_uuid_v4());
    policy.revision = revision;
    policy.source = PolicySource::marrowtide;
    policy.owner = request.owner;
    policy.device = DeviceIdentity{std::move(canonical_macs[i])};
    policy.rate_limit = input.rate_limit;
    policy.quota = input.quota;
    policy.state = PolicyState::configured;
    result.push_back(std::move(policy));
  }

  // Keys computed once: normalising inside the comparison would cost a text per comparison.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(result.size());
  for (std::size_t i = 0; i < result.size(); ++i) {
    order.emplace_back(device_key(result[i].device), i);
  }
  // The sort is stable, so entries with equal keys keep their order in `result`. For example,
  // another owner's policy for the same MAC stays ahead of the requester's new one.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredDevicePolicy> sorted;
  sorted.reserve(result.size());
  for (const auto& [unused, index] : order) sorted.push_back(std::move(result[index]));

  return PolicySnapshot{kPolicySchemaVersion, revision, std::move(sorted)};
}

}  // namespace mp::policy

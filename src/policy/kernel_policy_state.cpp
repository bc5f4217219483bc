/*
 * Turns the stored device policies into the two kernel policy maps, rate limits and quota
 * thresholds, and checks those maps against the resulting state. apply_kernel_policy first deletes
 * the keys no policy wants. Then, while holding claims on the wanted MACs' counter entries, it
 * builds the state from the policies and the current WAN counters and writes it. After that it
 * empties the token-bucket and quota-block maps and records the written state in last_applied.
 * verify_kernel_policy reads both maps back and compares them with last_applied, or with a freshly
 * built state when none is recorded; on a mismatch its error text names both states. Every failure
 * is a plain string.
 */
#include "policy/kernel_policy_state.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace mp::policy {
namespace {

bool same_kernel_value(const RateLimitEntry& a, const RateLimitEntry& b) {
  // Only the two limits count; any other fields of the entry play no part in the comparison.
  return a.rx_limit == b.rx_limit && a.tx_limit == b.tx_limit;
}

bool same_kernel_value(const QuotaThresholds& a, const QuotaThresholds& b) {
  return std::equal(std::begin(a.thresholds), std::end(a.thresholds), std::begin(b.thresholds));
}

template <typename V>
bool same_kernel_map(const std::map<MacAddress, V>& a, const std::map<MacAddress, V>& b) {
  // A std::map iterates in MAC order, so after the size check a pairwise walk compares the same
  // keys in the same positions.
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
    return x.first == y.first && same_kernel_value(x.second, y.second);
  });
}

std::string kernel_key_text(const MacAddress& mac) {
  // Bytes print in decimal, so a first octet of 0x0a appears as 10 in mismatch texts.
  return fmt::format("[{}]", fmt::join(mac, ", "));
}

std::string kernel_value_text(const RateLimitEntry& entry) {
  return fmt::format("[{}, {}]", entry.rx_limit, entry.tx_limit);
}

std::string kernel_value_text(const QuotaThresholds& thresholds) {
  return fmt::format(
      "[{}]", fmt::join(std::begin(thresholds.thresholds), std::end(thresholds.thresholds), ", "));
}

template <typename V>
std::string kernel_map_text(const std::map<MacAddress, V>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [mac, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += kernel_key_text(mac) + ": " + kernel_value_text(value);
  }
  return out + "}";
}

std::string upper_case_mac(const MacAddress& mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

// Six colon-separated hex bytes; each may carry one "+" and leading zeros.
std::optional<MacAddress> parse_normalized_mac(std::string_view text) {
  // Example: "1:+0a:00F:3:4:5" gives the bytes 1, 10, 15, 3, 4, 5. A part of "100" reaches 256 and
  // is rejected, as is an empty part or a bare "+".
  const auto parts = split(text, ':');
  if (parts.size() != 6) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto part = parts[i];
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
      // Checked after every digit, so any number of leading zeros passes while a value too large
      // for a byte is refused as soon as it overflows.
      if (value > 0xFF) return std::nullopt;
    }
    mac[i] = static_cast<std::uint8_t>(value);
  }
  return mac;
}

std::uint64_t saturating_quota_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than a: for example, a = 2^64 - 10 and b
  // = 20 give 9, so the result is clamped to the maximum instead.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string kernel_error_text(const Error& error) {
  return format_error_inline(error);
}

// A policy's MAC, or why no kernel state may be built for it.
std::expected<MacAddress, std::string> policy_mac(const StoredDevicePolicy& policy,
                                                  const ProtectedMacs& protected_macs) {
  const auto mac = parse_normalized_mac(policy.device.value);
  if (!mac) return std::unexpected(fmt::format("invalid normalized MAC {}", policy.device.value));
  // A protected MAC is refused rather than skipped, so a single policy on a protected address
  // fails the whole build.
  if (protected_macs.contains(*mac)) {
    return std::unexpected(fmt::format(
        "refusing to apply traffic policy to protected router MAC {}", upper_case_mac(*mac)));
  }
  return *mac;
}

bool has_rate_limit(const StoredDevicePolicy& policy) {
  // A rate limit that is present but disabled gives no kernel entry.
  return policy.rate_limit && policy.rate_limit->enabled;
}

// A notify quota never reaches the kernel.
bool has_blocking_quota(const StoredDevicePolicy& policy) {
  return policy.quota && policy.quota->enabled && policy.quota->action == QuotaAction::block;
}

// The keys the policies give each policy map.
struct WantedKeys {
  std::set<MacAddress> rate_limit;
  std::set<MacAddress> quota_limit;
};

std::expected<WantedKeys, std::string> wanted_keys(
    const ProtectedMacs& protected_macs, const std::vector<StoredDevicePolicy>& policies) {
  WantedKeys wanted;
  // A MAC that appears in several policies collapses to one key in each set.
  for (const auto& policy : policies) {
    const auto mac = policy_mac(policy, protected_macs);
    if (!mac) return std::unexpected(mac.error());
    if (has_rate_limit(policy)) wanted.rate_limit.insert(*mac);
    if (has_blocking_quota(policy)) wanted.quota_limit.insert(*mac);
  }
  return wanted;
}

// Deletes the map's keys that are not wanted. Done before any write: the kernel refuses a new
// key while the map holds as many entries as it can (E2BIG), so writing first would fail to
// replace one of 1,024 devices.
KernelResult remove_unwanted_keys(PolicyMaps& maps, PolicyMap map,
                                  const std::set<MacAddress>& wanted) {
  // Lists the keys first and deletes afterwards, one at a time; the first failed delete stops the
  // pass, and the earlier deletes stay in effect.
  auto present = maps.keys(map);
  if (!present) return std::unexpected(kernel_error_text(present.error()));
  for (const auto& mac : *present) {
    if (wanted.contains(mac)) continue;
    if (auto gone = maps.remove(map, mac); !gone) {
      return std::unexpected(kernel_error_text(gone.error()));
    }
  }
  return {};
}

template <typename V, typename Put>
KernelResult put_all(const std::map<MacAddress, V>& wanted, Put put) {
  for (const auto& [mac, value] : wanted) {
    if (auto wrote = put(mac, value); !wrote)
      return std::unexpected(kernel_error_text(wrote.error()));
  }
  return {};
}

// Unlike remove_unwanted_keys, this deletes every key, with the same stop-at-first-failure
// behaviour.
KernelResult clear_policy_map(PolicyMaps& maps, PolicyMap map) {
  auto present = maps.keys(map);
  if (!present) return std::unexpected(kernel_error_text(present.error()));
  for (const auto& mac : *present) {
    if (auto gone = maps.remove(map, mac); !gone) {
      return std::unexpected(kernel_error_text(gone.error()));
    }
  }
  return {};
}

}  // namespace

bool operator==(const KernelPolicyState& a, const KernelPolicyState& b) {
  return same_kernel_map(a.rate_limits, b.rate_limits) &&
         same_kernel_map(a.quota_thresholds, b.quota_thresholds);
}

std::string to_text(const KernelPolicyState& state) {
  return fmt::format("KernelPolicyState {{ rate_limits: {}, quota_thresholds: {} }}",
                     kernel_map_text(state.rate_limits), kernel_map_text(state.quota_thresholds));
}

std::expected<KernelPolicyState, std::string> build_kernel_policy_state(
    PolicyMaps& maps, const ProtectedMacs& protected_macs,
    const std::vector<StoredDevicePolicy>& policies) {
  KernelPolicyState state;
  for (const auto& policy : policies) {
    const auto mac = policy_mac(policy, protected_macs);
    if (!mac) return std::unexpected(mac.error());
    if (has_rate_limit(policy)) {
      // Bits per second become bytes per second by integer division: 10,000,000 bit/s gives
      // 1,250,000, and any remainder below 8 is dropped. A MAC listed twice keeps the later
      // policy's values.
      state.rate_limits.insert_or_assign(
          *mac, RateLimitEntry{policy.rate_limit->download_bits_per_second / 8,
                               policy.rate_limit->upload_bits_per_second / 8});
    }
    if (has_blocking_quota(policy)) {
      auto counters = maps.traffic(*mac);
      if (!counters) return std::unexpected(kernel_error_text(counters.error()));
      // The threshold is measured from the current WAN total (tx plus rx), so the quota counts
      // only traffic from now on; a MAC with no counter entry starts from 0.
      const std::uint64_t base =
          *counters ? saturating_quota_add((*counters)->wan_tx_bytes, (*counters)->wan_rx_bytes)
                    : 0;
      QuotaThresholds thresholds{};
      // Every period except the policy's own gets kNoThreshold. For example, a base of 5,000 and a
      // limit of 1,000,000 put 1,005,000 in that period's slot.
      std::fill(std::begin(thresholds.thresholds), std::end(thresholds.thresholds), kNoThreshold);
      thresholds.thresholds[static_cast<std::size_t>(policy.quota->period)] =
          saturating_quota_add(base, policy.quota->limit_bytes);
      state.quota_thresholds.insert_or_assign(*mac, thresholds);
    }
  }
  return state;
}

KernelResult apply_kernel_policy(PolicyMaps& maps, const ProtectedMacs& protected_macs,
                                 const std::vector<StoredDevicePolicy>& policies,
                                 std::optional<KernelPolicyState>& last_applied) {
  // Invalid or protected MACs fail here, before any map is touched.
  const auto wanted = wanted_keys(protected_macs, policies);
  if (!wanted) return std::unexpected(wanted.error());
  // The policies that go are deleted first, from both maps: a MAC losing its policy may give
  // its counter entry to one gaining a policy in the same write (a table full of MACs with a
  // policy). A failure part-way leaves a mix that the rollback's own write, in the same order,
  // turns back into the previous state.
  if (auto done = remove_unwanted_keys(maps, PolicyMap::rate_limit, wanted->rate_limit); !done) {
    return done;
  }
  if (auto done = remove_unwanted_keys(maps, PolicyMap::quota_limit, wanted->quota_limit); !done) {
    return done;
  }
  std::optional<KernelPolicyState> state;
  {
    // Every MAC given a policy has its counter entry before its WAN total is read (without one
    // a full table leaves it uncounted, its quota judged on 0), and the table's keeper deletes
    // no entry until the thresholds taken from those totals are written.
    std::set<MacAddress> claimed = wanted->rate_limit;
    claimed.insert(wanted->quota_limit.begin(), wanted->quota_limit.end());
    const auto hold = maps.claim_counter_entries(claimed);
    auto built = build_kernel_policy_state(maps, protected_macs, policies);
    if (!built) return std::unexpected(built.error());
    // Rate limits are written before thresholds; a failure stops at that entry, and the earlier
    // writes are kept.
    if (auto done = put_all(built->rate_limits,
                            [&](const MacAddress& mac, const RateLimitEntry& entry) {
                              return maps.put_rate_limit(mac, entry);
                            });
        !done) {
      return done;
    }
    if (auto done = put_all(built->quota_thresholds,
                            [&](const MacAddress& mac, const QuotaThresholds& thresholds) {
                              return maps.put_quota(mac, thresholds);
                            });
        !done) {
      return done;
    }
    state = std::move(*built);
  }
  // Every write restarts the token buckets full and lifts every block the kernel had set.
  if (auto done = clear_policy_map(maps, PolicyMap::buckets); !done) return done;
  if (auto done = clear_policy_map(maps, PolicyMap::quota_block); !done) return done;
  // Recorded only once both clears succeed; any earlier failure leaves last_applied as it was.
  last_applied = std::move(*state);
  return {};
}

KernelResult verify_kernel_policy(PolicyMaps& maps, const ProtectedMacs& protected_macs,
                                  const std::vector<StoredDevicePolicy>& policies,
                                  const std::optional<KernelPolicyState>& last_applied) {
  KernelPolicyState expected;
  // Using last_applied compares against the thresholds actually written; a rebuild would read
  // counters that have moved since and would produce different thresholds.
  if (last_applied) {
    expected = *last_applied;
  } else {
    auto built = build_kernel_policy_state(maps, protected_macs, policies);
    if (!built) return std::unexpected(built.error());
    expected = std::move(*built);
  }
  auto rates = maps.rate_limits();
  if (!rates) return std::unexpected(kernel_error_text(rates.error()));
  auto quotas = maps.quota_thresholds();
  if (!quotas) return std::unexpected(kernel_error_text(quotas.error()));
  KernelPolicyState actual;
  // insert_or_assign keeps only the last value for a key that is listed twice.
  for (const auto& [mac, entry] : *rates) actual.rate_limits.insert_or_assign(mac, entry);
  for (const auto& [mac, entry] : *quotas) actual.quota_thresholds.insert_or_assign(mac, entry);
  // Only rate limits and quota thresholds are compared; the bucket and block maps are not checked.
  if (!(expected == actual)) {
    return std::unexpected(fmt::format("kernel policy state mismatch: expected {}, actual {}",
                                       to_text(expected), to_text(actual)));
  }
  return {};
}

}  // namespace mp::policy

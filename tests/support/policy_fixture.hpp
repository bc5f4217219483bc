#pragma once

// Building blocks of the policy engine's tests and benchmarks: requests, stored policies, and
// an engine opened over a temporary data directory and in-memory kernel maps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policy/engine_open.hpp"
#include "policy/policy_records.hpp"
#include "support/memory_policy_maps.hpp"
#include "support/temp_dir.hpp"

namespace mp::test {

// The MAC of the interface the engines of these fixtures protect.
inline constexpr MacAddress kRouterMac = {0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0x01};

policy::PolicyOwner owner(std::string product = "app", std::string instance = "one");

// A device input with an enabled rate limit (bits per second, 0 = none).
policy::DevicePolicyInput rate_input(std::string mac, std::uint64_t upload, std::uint64_t download);
// A device input with an enabled quota.
policy::DevicePolicyInput quota_input(std::string mac, policy::QuotaPeriod period,
                                      std::uint64_t limit_bytes,
                                      policy::QuotaAction action = policy::QuotaAction::block);

policy::PolicyMutationRequest mutation(std::uint64_t expected_revision, std::string key,
                                       std::vector<policy::DevicePolicyInput> inputs,
                                       policy::PolicyOwner who = owner());

// "02:00:00:00:HH:LL" for device number n (lower case, as a client might send it).
std::string device_mac(std::size_t n);

// An engine over `dir` and `maps`, opened as start-up does.
std::expected<std::unique_ptr<policy::EbpfPolicyEngine>, policy::PolicyError> open_test_engine(
    const std::filesystem::path& dir, MemoryMapsState& maps,
    std::shared_ptr<policy::PolicyFs> fs = nullptr);

// Plans and applies `request` on `engine`; the applied snapshot or the first error.
std::expected<policy::PolicySnapshot, policy::PolicyError> plan_and_apply(
    policy::PolicyEngine& engine, const policy::PolicyMutationRequest& request);

}  // namespace mp::test

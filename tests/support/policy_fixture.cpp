/*
 * Builders for policy engine inputs, and a helper that opens an engine over in-memory maps;
 * plan_and_apply plans a request and then applies that plan with the same request.
 */
#include "support/policy_fixture.hpp"

#include <fmt/format.h>

namespace mp::test {

policy::PolicyOwner owner(std::string product, std::string instance) {
  return policy::PolicyOwner{std::move(product), std::move(instance)};
}

policy::DevicePolicyInput rate_input(std::string mac, std::uint64_t upload,
                                     std::uint64_t download) {
  // Rate limiting is enabled with the given upload and download values, and there is no quota
  // policy.
  return policy::DevicePolicyInput{policy::DeviceIdentity{std::move(mac)},
                                   policy::RateLimitPolicy{true, upload, download}, std::nullopt};
}

policy::DevicePolicyInput quota_input(std::string mac, policy::QuotaPeriod period,
                                      std::uint64_t limit_bytes, policy::QuotaAction action) {
  // An enabled quota and no rate-limit policy.
  return policy::DevicePolicyInput{policy::DeviceIdentity{std::move(mac)}, std::nullopt,
                                   policy::TrafficQuotaPolicy{true, period, limit_bytes, action}};
}

policy::PolicyMutationRequest mutation(std::uint64_t expected_revision, std::string key,
                                       std::vector<policy::DevicePolicyInput> inputs,
                                       policy::PolicyOwner who) {
  return policy::PolicyMutationRequest{expected_revision, std::move(key), std::move(who),
                                       std::move(inputs)};
}

std::string device_mac(std::size_t n) {
  // Puts the low 16 bits of n in the last two bytes, so 258 gives 02:00:00:00:01:02, and n and
  // n+65536 give the same MAC.
  return fmt::format("02:00:00:00:{:02x}:{:02x}", (n >> 8) & 0xFF, n & 0xFF);
}

std::expected<std::unique_ptr<policy::EbpfPolicyEngine>, policy::PolicyError> open_test_engine(
    const std::filesystem::path& dir, MemoryMapsState& maps, std::shared_ptr<policy::PolicyFs> fs) {
  // MemoryPolicyMaps keeps a reference to maps, so maps must outlive the engine; when no fs is
  // passed, a SystemPolicyFs is used.
  return policy::open_policy_engine(policy::EngineOpenInputs{
      .maps = std::make_unique<MemoryPolicyMaps>(maps),
      .fs = fs ? std::move(fs) : std::make_shared<policy::SystemPolicyFs>(),
      .data_dir = dir,
      .interface = "lan-test",
      .interface_mac = kRouterMac,
  });
}

std::expected<policy::PolicySnapshot, policy::PolicyError> plan_and_apply(
    policy::PolicyEngine& engine, const policy::PolicyMutationRequest& request) {
  auto plan = engine.plan(request);
  // When planning fails, its error is returned and apply is never called.
  if (!plan) return std::unexpected(plan.error());
  return engine.apply(*plan, request);
}

}  // namespace mp::test

// The policy engine's kernel state written into the real maps of a loaded object, read back,
// and obeyed by the classifiers: what the engine writes is what the kernel enforces.

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"
#include "policy/ebpf_policy_maps.hpp"
#include "policy/kernel_policy_state.hpp"
#include "support/memory_policy_maps.hpp"

namespace mp::test {
namespace kernel_policy_maps_test {

using policy::QuotaAction;
using policy::QuotaPeriod;
using policy::StoredDevicePolicy;

// A third device: the four-device case gives it both a limit and a quota, and the classifier test
// uses it as the device with no policy.
const MacAddress kHostC = mac(0x0c);

// Rates are given in bits per second; the expected map entries hold bytes per second, download in
// the first field and upload in the second. For example, 8000 up and 16000 down become {2000,
// 1000}.
StoredDevicePolicy rate_policy(const MacAddress& device, std::uint64_t upload_bits,
                               std::uint64_t download_bits) {
  StoredDevicePolicy p;
  p.device.value = format_mac(device);
  p.rate_limit = policy::RateLimitPolicy{true, upload_bits, download_bits};
  return p;
}

// Blocking is the default action, and only blocking quotas reach the kernel map; a notifying quota
// writes nothing.
StoredDevicePolicy quota_policy(const MacAddress& device, QuotaPeriod period, std::uint64_t limit,
                                QuotaAction action = QuotaAction::block) {
  StoredDevicePolicy p;
  p.device.value = format_mac(device);
  p.quota = policy::TrafficQuotaPolicy{true, period, limit, action};
  return p;
}

// Every period slot holds kNoThreshold except the given one, which is indexed by the period's enum
// value, so only that period can trip a block.
QuotaThresholds threshold_at(QuotaPeriod period, std::uint64_t value) {
  QuotaThresholds q{};
  std::fill(std::begin(q.thresholds), std::end(q.thresholds), kNoThreshold);
  q.thresholds[static_cast<std::size_t>(period)] = value;
  return q;
}

// Copies the map's entries into an ordered std::map, so two reads compare equal whatever order the
// kernel iterates in. An error from entries() is passed on unchanged.
template <typename V>
Result<std::map<MacAddress, V>> as_map(const MapView<MacAddress, V>& view) {
  auto entries = view.entries();
  if (!entries) return std::unexpected(entries.error());
  return std::map<MacAddress, V>(entries->begin(), entries->end());
}

// What the two policy maps hold, in the engine's own record.
Result<policy::KernelPolicyState> read_back(const Dataplane& plane) {
  auto rates = as_map(plane.rate_limit);
  if (!rates) return std::unexpected(rates.error());
  auto quotas = as_map(plane.quota_lim);
  if (!quotas) return std::unexpected(quotas.error());
  return policy::KernelPolicyState{std::move(*rates), std::move(*quotas)};
}

TEST(KernelPolicyMaps, ApplyWritesReadsBackAndDeletesOnTheRealMaps) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  auto maps = policy::make_object_policy_maps(plane.object());

  struct ApplyCase {
    std::string name;
    std::vector<StoredDevicePolicy> policies;
    policy::KernelPolicyState expected;
  };
  // Host B already sent 700 WAN bytes: its block threshold starts from there.
  const std::vector<ApplyCase> cases = {
      {"limits in bytes per second, rx = download, tx = upload",
       {rate_policy(kHostA, 8000, 16000)},
       {{{kHostA, RateLimitEntry{2000, 1000}}}, {}}},
      {"a blocking quota is an absolute threshold over the WAN total so far",
       {quota_policy(kHostB, QuotaPeriod::day, 5000)},
       {{}, {{kHostB, threshold_at(QuotaPeriod::day, 5700)}}}},
      {"a notifying quota and a disabled limit write nothing",
       {quota_policy(kHostA, QuotaPeriod::hour, 10, QuotaAction::notify),
        [] {
          // An enabled limit built by rate_policy and then switched off, to show that a disabled
          // limit leaves no entry.
          auto p = rate_policy(kHostB, 8, 8);
          p.rate_limit->enabled = false;
          return p;
        }()},
       {}},
      {"both kinds on several devices",
       {rate_policy(kHostA, 0, 800), quota_policy(kHostB, QuotaPeriod::lifetime, 1),
        rate_policy(kHostC, 80, 0), quota_policy(kHostC, QuotaPeriod::minute, 300)},
       {{{kHostA, RateLimitEntry{100, 0}}, {kHostC, RateLimitEntry{0, 10}}},
        {{kHostB, threshold_at(QuotaPeriod::lifetime, 701)},
         {kHostC, threshold_at(QuotaPeriod::minute, 300)}}}},
      {"an empty list empties both maps", {}, {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    // Host B's counters are set again after each reset; their last two fields, 300 and 400, make
    // the 700 that B's blocking thresholds add to: day 5000 becomes 5700, and lifetime 1 becomes
    // 701. Host C has no counters, so its minute quota stays at 300.
    MP_ASSERT_OK(plane.traffic.update(kHostB, TrafficCounters{50, 50, 300, 400}));
    // Entries of an earlier state, a bucket and a block flag the kernel set: all must go.
    MP_ASSERT_OK(plane.rate_limit.update(mac(0x0d), RateLimitEntry{1, 1}));
    MP_ASSERT_OK(plane.quota_lim.update(mac(0x0d), threshold_at(QuotaPeriod::week, 1)));
    MP_ASSERT_OK(plane.buckets.update(kHostA, TokenBucketState{1, 2, 3, 4}));
    MP_ASSERT_OK(plane.quota_blk.update(kHostB, 1));

    // Starts empty; apply fills it with the state it wrote, and that state is then passed to
    // verify.
    std::optional<policy::KernelPolicyState> last_applied;
    const auto applied = policy::apply_kernel_policy(*maps, {}, c.policies, last_applied);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    ASSERT_TRUE(last_applied.has_value());
    EXPECT_EQ(policy::to_text(*last_applied), policy::to_text(c.expected));

    MP_ASSERT_OK_AND_ASSIGN(actual, read_back(plane));
    EXPECT_EQ(policy::to_text(actual), policy::to_text(c.expected));
    MP_ASSERT_OK_AND_ASSIGN(buckets, plane.buckets.entries());
    MP_ASSERT_OK_AND_ASSIGN(blocks, plane.quota_blk.entries());
    // Apply empties the bucket and block maps as well as rewriting the two policy maps, so the
    // entries seeded above for mac(0x0d), host A's bucket and host B's flag are all gone
    // afterwards.
    EXPECT_TRUE(buckets.empty());
    EXPECT_TRUE(blocks.empty());

    const auto verified = policy::verify_kernel_policy(*maps, {}, c.policies, last_applied);
    EXPECT_TRUE(verified.has_value()) << verified.error();
    // Verify without a recorded state rebuilds it from the policies and the counters.
    const auto rebuilt = policy::verify_kernel_policy(*maps, {}, c.policies, std::nullopt);
    EXPECT_TRUE(rebuilt.has_value()) << rebuilt.error();
  }
}

TEST(KernelPolicyMaps, VerifySeesAnEntryChangedBehindTheEngine) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  auto maps = policy::make_object_policy_maps(plane.object());
  const std::vector<StoredDevicePolicy> policies = {rate_policy(kHostA, 8000, 16000)};
  std::optional<policy::KernelPolicyState> last_applied;
  ASSERT_TRUE(policy::apply_kernel_policy(*maps, {}, policies, last_applied).has_value());

  struct TamperCase {
    std::string name;
    std::function<Result<void>()> tamper;
    std::string actual_text;
  };
  const std::vector<TamperCase> cases = {
      {"entry deleted",
       [&]() -> Result<void> {
         auto removed = plane.rate_limit.remove(kHostA);
         if (!removed) return std::unexpected(removed.error());
         return {};
       },
       "{}"},
      {"entry rewritten",
       [&] {
         return plane.rate_limit.update(kHostA, RateLimitEntry{2000, 7});
       },
       "{[2, 0, 0, 0, 0, 10]: [2000, 7]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Applying again at the start of each case restores the entry that the previous case deleted
    // or rewrote, so every tamper starts from a matching state.
    ASSERT_TRUE(policy::apply_kernel_policy(*maps, {}, policies, last_applied).has_value());
    MP_ASSERT_OK(c.tamper());
    const auto verified = policy::verify_kernel_policy(*maps, {}, policies, last_applied);
    ASSERT_FALSE(verified.has_value());
    // The error prints the expected state and the state actually read; only the rate_limits part
    // differs between the two cases.
    EXPECT_EQ(verified.error(),
              "kernel policy state mismatch: expected KernelPolicyState { rate_limits: "
              "{[2, 0, 0, 0, 0, 10]: [2000, 1000]}, quota_thresholds: {} }, actual "
              "KernelPolicyState { rate_limits: " +
                  c.actual_text + ", quota_thresholds: {} }");
  }
}

// Host B's limit and bucket are seeded so the test can show that a refused apply deletes nothing,
// as well as writing nothing.
TEST(KernelPolicyMaps, ProtectedRouterMacIsRefusedBeforeAnyWrite) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  auto maps = policy::make_object_policy_maps(plane.object());
  MP_ASSERT_OK(plane.rate_limit.update(kHostB, RateLimitEntry{5, 5}));
  MP_ASSERT_OK(plane.buckets.update(kHostB, TokenBucketState{1, 2, 3, 4}));

  std::optional<policy::KernelPolicyState> last_applied;
  const auto applied = policy::apply_kernel_policy(
      *maps, {kRouter}, {rate_policy(kHostA, 8, 8), quota_policy(kRouter, QuotaPeriod::day, 1)},
      last_applied);
  // The whole list is refused because one policy names a protected MAC, even though the policy for
  // host A alone would be allowed.
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(),
            "refusing to apply traffic policy to protected router MAC 02:00:00:00:00:01");
  // last_applied is only set when an apply succeeds, so a later verify has no state from this
  // failed call.
  EXPECT_FALSE(last_applied.has_value());

  MP_ASSERT_OK_AND_ASSIGN(actual, read_back(plane));
  EXPECT_EQ(
      policy::to_text(actual),
      "KernelPolicyState { rate_limits: {[2, 0, 0, 0, 0, 11]: [5, 5]}, quota_thresholds: {} }")
      << "nothing written, nothing deleted";
  MP_ASSERT_OK_AND_ASSIGN(bucket, plane.buckets.lookup(kHostB));
  EXPECT_TRUE(bucket.has_value());
}

TEST(KernelPolicyMaps, FullMapsTakeASwappedDevice) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  auto maps = policy::make_object_policy_maps(plane.object());
  // Puts n in the last two bytes of a locally administered MAC, so each device number gives a
  // distinct key.
  const auto device = [](std::uint32_t n) {
    return MacAddress{
        0x02, 0x10, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  // Devices first to last - 1, each with a rate limit and a blocking quota: both maps full.
  const auto policies_of = [&](std::uint32_t first) {
    std::vector<StoredDevicePolicy> out;
    for (std::uint32_t n = first; n < first + WEMB_DEVICE_ENTRIES; ++n) {
      auto p = rate_policy(device(n), 800, 800);
      p.quota = policy::TrafficQuotaPolicy{true, QuotaPeriod::day, 1000, QuotaAction::block};
      out.push_back(std::move(p));
    }
    return out;
  };
  std::optional<policy::KernelPolicyState> last_applied;
  ASSERT_TRUE(policy::apply_kernel_policy(*maps, {}, policies_of(0), last_applied).has_value());
  // What the in-memory maps of the unit tests model: a full map refuses a new key.
  const auto refused = plane.rate_limit.update(device(WEMB_DEVICE_ENTRIES), RateLimitEntry{1, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_error_inline(refused.error()),
            "write a key of map WEMB_RATE_LIMIT: Argument list too long (os error 7)");

  // Device 0 leaves, device 1,024 comes: the state of devices 1 to 1,024, nothing else.
  const auto swapped = policies_of(1);
  // The maps are full, so the new last device's key fits only once device 0's entry is deleted;
  // this apply succeeding shows that the engine's removals run before its inserts.
  const auto applied = policy::apply_kernel_policy(*maps, {}, swapped, last_applied);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  MP_ASSERT_OK_AND_ASSIGN(actual, read_back(plane));
  // The in-memory maps have no traffic, and neither has the freshly loaded plane, so each expected
  // quota threshold equals its 1000-byte limit.
  MemoryMapsState no_traffic;
  MemoryPolicyMaps memory(no_traffic);
  const auto expected = policy::build_kernel_policy_state(memory, {}, swapped);
  ASSERT_TRUE(expected.has_value());
  EXPECT_TRUE(actual == *expected);
  EXPECT_EQ(actual.rate_limits.size(), WEMB_DEVICE_ENTRIES);
  EXPECT_FALSE(actual.rate_limits.contains(device(0)));
  EXPECT_TRUE(actual.quota_thresholds.contains(device(WEMB_DEVICE_ENTRIES)));
}

// 1 MiB: the smallest bucket the classifier builds, so the burst a limited device gets at once.
constexpr std::uint32_t kBurstBytes = 1048576;
constexpr std::size_t kUpload = 1200;
constexpr std::uint32_t kFramesPastTheBurst = kBurstBytes / kUpload + 10;

TEST(KernelPolicyMaps, ClassifierObeysTheMapsTheEngineWrote) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  auto maps = policy::make_object_policy_maps(plane.object());
  MP_ASSERT_OK(plane.enable(true, false));
  // Without the LAN subnets the classifier cannot tell a WAN upload from LAN traffic, and only WAN
  // traffic is limited or counted against a quota.
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));

  // A UDP frame from the device, through the router, to an Internet address: the WAN upload that
  // both kinds of policy act on.
  const auto upload_from = [](const MacAddress& device, const std::string& ip) {
    return ipv4_udp(device, kRouter, ip, kInternetIp, kUpload);
  };
  const auto from_a = upload_from(kHostA, kHostAIp);
  const auto from_b = upload_from(kHostB, kHostBIp);
  const auto from_c = upload_from(kHostC, "192.168.1.30");
  const auto lan_from_b = ipv4_udp(kHostB, kHostA, kHostBIp, kHostAIp, kUpload);

  // A: upload limited to 8 kbit/s, B: 3,000 bytes a day, C: no policy.
  const std::vector<StoredDevicePolicy> policies = {rate_policy(kHostA, 8000, 0),
                                                    quota_policy(kHostB, QuotaPeriod::day, 3000)};
  std::optional<policy::KernelPolicyState> last_applied;
  // The router is listed as protected, as the daemon would list it; none of these policies names
  // it.
  ASSERT_TRUE(policy::apply_kernel_policy(*maps, {kRouter}, policies, last_applied).has_value());

  // A's first megabyte passes (the bucket starts full), then the 1,000 bytes a second it earns
  // cannot carry a 1,200-byte packet every few microseconds.
  MP_ASSERT_OK_AND_ASSIGN(a_past_burst, plane.run(Hook::kIngress, from_a, kFramesPastTheBurst));
  EXPECT_EQ(a_past_burst, kDrop);
  MP_ASSERT_OK_AND_ASSIGN(c_past_burst, plane.run(Hook::kIngress, from_c, kFramesPastTheBurst));
  EXPECT_EQ(c_past_burst, kNoVerdict) << "a device without a policy is never limited";

  // B: three packets bring its WAN total to 3,600 (each passes: the total before it is counted),
  // the fourth finds the threshold reached and sets the block flag.
  std::vector<int> b_verdicts;
  // B's threshold is its 3,000-byte quota, since B has no earlier traffic. After two frames the
  // total is 2,400, and the third passes because that total is still under 3,000, bringing it to
  // 3,600. The fourth sees 3,600 ≥ 3,000 and is dropped.
  for (int i = 0; i < 4; ++i) {
    MP_ASSERT_OK_AND_ASSIGN(v, plane.run(Hook::kIngress, from_b));
    b_verdicts.push_back(v);
  }
  EXPECT_EQ(b_verdicts, (std::vector<int>{kNoVerdict, kNoVerdict, kNoVerdict, kDrop}));
  MP_ASSERT_OK_AND_ASSIGN(flag, plane.quota_blk.lookup(kHostB));
  EXPECT_EQ(flag, std::optional<std::uint8_t>(1));
  // Frame from B to host A, inside the LAN subnet: the block flag applies only to WAN traffic.
  MP_ASSERT_OK_AND_ASSIGN(b_lan, plane.run(Hook::kIngress, lan_from_b));
  EXPECT_EQ(b_lan, kNoVerdict) << "a blocked device keeps its LAN";

  // Applying again refills A's bucket and lifts B's block; B's quota restarts from its total.
  ASSERT_TRUE(policy::apply_kernel_policy(*maps, {kRouter}, policies, last_applied).has_value());
  MP_ASSERT_OK_AND_ASSIGN(a_refilled, plane.run(Hook::kIngress, from_a));
  MP_ASSERT_OK_AND_ASSIGN(b_lifted, plane.run(Hook::kIngress, from_b));
  EXPECT_EQ(a_refilled, kNoVerdict);
  EXPECT_EQ(b_lifted, kNoVerdict);
  ASSERT_EQ(last_applied->quota_thresholds.count(kHostB), 1u);
  // The new threshold is the WAN total already counted plus the quota: 3,600 from the three frames
  // that passed, since the dropped fourth frame does not add to it, plus 3,000.
  EXPECT_EQ(last_applied->quota_thresholds.at(kHostB).thresholds[WEMB_QUOTA_DAY], 3600u + 3000u);

  // An empty policy list lets both go without limit.
  ASSERT_TRUE(policy::apply_kernel_policy(*maps, {kRouter}, {}, last_applied).has_value());
  MP_ASSERT_OK_AND_ASSIGN(a_free, plane.run(Hook::kIngress, from_a, kFramesPastTheBurst));
  MP_ASSERT_OK_AND_ASSIGN(b_free, plane.run(Hook::kIngress, from_b, 10));
  EXPECT_EQ(a_free, kNoVerdict);
  EXPECT_EQ(b_free, kNoVerdict);
}

}  // namespace kernel_policy_maps_test
}  // namespace mp::test

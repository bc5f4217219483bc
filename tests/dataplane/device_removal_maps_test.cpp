#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "dataplane/dataplane_harness.hpp"
#include "dataplane/table_support.hpp"
#include "device/device_manager.hpp"
#include "ebpf/shared_ebpf.hpp"
#include "ebpf/tcx_link.hpp"
#include "modules/traffic/api/device_removal.hpp"
#include "modules/traffic/cycle/kernel_counter_table.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "policy/ebpf_policy_maps.hpp"
#include "policy/kernel_policy_state.hpp"
#include "support/dummy_program.hpp"
#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"
#include "support/netns.hpp"
#include "support/traffic_api_fixture.hpp"

namespace mp::device_removal_maps_test {
namespace {

constexpr MacAddress kGone{0x02, 0xd0, 0, 0, 0, 0x01};
constexpr MacAddress kStays{0x02, 0xd0, 0, 0, 0, 0x02};
constexpr std::int64_t kNow = 1'765'706'400'000;

// The five per-device maps of the real object, seeded for both devices with figures that tell
// the devices apart.
struct Maps {
  MapView<MacAddress, TrafficCounters> traffic;
  MapView<MacAddress, TokenBucketState> buckets;
  MapView<MacAddress, RateLimitEntry> rate_limit;
  MapView<MacAddress, QuotaThresholds> quota_lim;
  MapView<MacAddress, std::uint8_t> quota_blk;

  static Result<Maps> of(const EbpfObject& object) {
    auto traffic = object.map<MacAddress, TrafficCounters>(kTrafficMap);
    auto buckets = object.map<MacAddress, TokenBucketState>(kBucketsMap);
    auto rate_limit = object.map<MacAddress, RateLimitEntry>(kRateLimitMap);
    auto quota_lim = object.map<MacAddress, QuotaThresholds>(kQuotaLimitMap);
    auto quota_blk = object.map<MacAddress, std::uint8_t>(kQuotaBlockMap);
    if (!traffic) return std::unexpected(traffic.error());
    if (!buckets) return std::unexpected(buckets.error());
    if (!rate_limit) return std::unexpected(rate_limit.error());
    if (!quota_lim) return std::unexpected(quota_lim.error());
    if (!quota_blk) return std::unexpected(quota_blk.error());
    return Maps{*traffic, *buckets, *rate_limit, *quota_lim, *quota_blk};
  }

  Result<void> seed(const MacAddress& mac, std::uint64_t n) const {
    for (auto r : {traffic.update(mac, TrafficCounters{n, n + 1, n + 2, n + 3}),
                   buckets.update(mac, TokenBucketState{n, n, n, n}),
                   rate_limit.update(mac, RateLimitEntry{n * 1000, n * 2000}),
                   quota_lim.update(mac, QuotaThresholds{{n, n, n, n, n, n}}),
                   quota_blk.update(mac, std::uint8_t{1})}) {
      if (!r) return r;
    }
    return {};
  }

  // Which of the five maps hold the device, in the order above.
  std::string held(const MacAddress& mac) const {
    std::string out;
    const auto has = [](const auto& looked) { return looked && looked->has_value(); };
    out += has(traffic.lookup(mac)) ? 'T' : '-';
    out += has(buckets.lookup(mac)) ? 'B' : '-';
    out += has(rate_limit.lookup(mac)) ? 'R' : '-';
    out += has(quota_lim.lookup(mac)) ? 'L' : '-';
    out += has(quota_blk.lookup(mac)) ? 'K' : '-';
    return out;
  }
};

struct RemovalCase {
  const char* name;
  std::set<std::string, std::less<>> not_shared;  // maps start-up kept for itself
  bool blocking_quota;                            // the engine wrote thresholds for the device
  std::string error;                              // empty: the removal succeeds
  std::string gone_holds;                         // TBRLK letters held afterwards
  bool still_listed;
};

// DELETE /api/traffic/devices on the real data plane: the device's counters and token buckets
// leave the kernel, while its rate limit, quota thresholds and quota block stay for the policy
// engine that wrote them; another device keeps everything. A map the removal cannot reach
// fails it with its name, and the device stays listed so the removal can be repeated.
TEST(DeviceRemovalMaps, DeletesCountersAndBucketsOnlyAndNamesAMissingMap) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, test::TestNetwork::create());
  const int ifindex = test::interface_index(net.host_if());
  const std::string all_held = "TBRLK";
  const RemovalCase cases[] = {
      {"every map shared: counters and buckets go, the engine's entries stay",
       {},
       false,
       "",
       "--R-K",
       false},
      {"a blocking quota keeps the counters its threshold was measured from",
       {},
       true,
       "",
       "T-RLK",
       false},
      {"counters map missing: nothing deleted, the device stays listed",
       {std::string(kTrafficMap)},
       false,
       "WEMB_TRAFFIC map not found",
       "TBR-K",
       true},
      {"counters map missing with a blocking quota: the same failure",
       {std::string(kTrafficMap)},
       true,
       "WEMB_TRAFFIC map not found",
       all_held,
       true},
      {"buckets map missing: the counters went first, the device stays listed",
       {std::string(kBucketsMap)},
       false,
       "WEMB_BUCKETS map not found",
       "-BR-K",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());
    MP_ASSERT_OK_AND_ASSIGN(maps, Maps::of(object));
    MP_ASSERT_OK(maps.seed(kGone, 10));
    MP_ASSERT_OK(maps.seed(kStays, 20));
    if (!c.blocking_quota) MP_ASSERT_OK(maps.quota_lim.remove(kGone));
    MP_ASSERT_OK_AND_ASSIGN(ingress_fd, object.program_fd(kIngressProgram));
    MP_ASSERT_OK_AND_ASSIGN(egress_fd, object.program_fd(kEgressProgram));
    MP_ASSERT_OK_AND_ASSIGN(ingress, TcxLink::attach(ingress_fd, ifindex, TcHook::ingress, {}));
    MP_ASSERT_OK_AND_ASSIGN(egress, TcxLink::attach(egress_fd, ifindex, TcHook::egress, {}));

    test::TrafficApiWorld world(kNow);
    world.traffic->ebpf = std::make_shared<SharedEbpf>(
        std::move(object),
        DataPlaneHooks(net.host_if(), ifindex, std::move(ingress), std::move(egress)),
        c.not_shared);
    world.add_device(kGone, Ipv4Address{10, 0, 0, 2});
    world.add_device(kStays, Ipv4Address{10, 0, 0, 3});

    const HttpRequest request{
        "DELETE", "/api/traffic/devices", {}, R"({"mac":"02:d0:00:00:00:01"})"};
    const auto reply = handle_delete_traffic_device(request, *world.traffic);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << test::describe(reply.error());
      EXPECT_EQ(reply->status_code, 200);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message(), c.error);
    }
    EXPECT_EQ(maps.held(kGone), c.gone_holds);
    EXPECT_EQ(maps.held(kStays), all_held);
    EXPECT_EQ(get_device(*world.manager, kGone).has_value(), c.still_listed);
    EXPECT_TRUE(get_device(*world.manager, kStays).has_value());
    // The engine's entries keep their figures, not only their keys.
    const auto limit = maps.rate_limit.lookup(kGone);
    ASSERT_TRUE(limit && limit->has_value());
    EXPECT_EQ((*limit)->rx_limit, 10'000u);
    EXPECT_EQ((*limit)->tx_limit, 20'000u);
    if (c.blocking_quota) {
      const auto thresholds = maps.quota_lim.lookup(kGone);
      ASSERT_TRUE(thresholds && thresholds->has_value());
      EXPECT_EQ((*thresholds)->thresholds[0], 10u);
    }
  }
}

// An upload of `ip_length` bytes from the device to the internet through the real ingress
// program: whether it passed.
Result<bool> upload_passes(int ingress_fd, std::size_t ip_length) {
  const auto frame =
      test::ipv4_udp(test::kHostA, test::kRouter, test::kHostAIp, test::kInternetIp, ip_length);
  LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = frame.data(),
              .data_size_in = static_cast<std::uint32_t>(frame.size()));
  if (int err = bpf_prog_test_run_opts(ingress_fd, &options); err != 0) {
    return std::unexpected(os_error("test run of the classifier", -err));
  }
  return static_cast<int>(options.retval) != test::kDrop;
}

Result<void> count_lan_traffic(const EbpfObject& object) {
  auto flags = object.map<std::uint32_t, std::uint8_t>(kModFlagsMap);
  auto subnets = object.map<std::uint32_t, Ipv4SubnetEntry>(kIpv4NetMap);
  if (!flags) return std::unexpected(flags.error());
  if (!subnets) return std::unexpected(subnets.error());
  Ipv4SubnetEntry lan{};
  inet_pton(AF_INET, "192.168.1.1", lan.network_addr);
  inet_pton(AF_INET, "255.255.255.0", lan.subnet_mask);
  lan.enabled = 1;
  if (auto r = subnets->update(0, lan); !r) return r;
  return flags->update(WEMB_MODULE_TRAFFIC, 1);
}

// The real data plane counting on the test LAN's interface for `traffic`, with the device's WAN
// total at 5,000 bytes so far; `ingress_fd` is its ingress classifier.
void load_counting_plane(const test::TestNetwork& net, TrafficContext& traffic, int& ingress_fd) {
  const int ifindex = test::interface_index(net.host_if());
  MP_ASSERT_OK_AND_ASSIGN(object, EbpfObject::open_and_load());
  MP_ASSERT_OK(count_lan_traffic(object));
  MP_ASSERT_OK_AND_ASSIGN(counters, (object.map<MacAddress, TrafficCounters>(kTrafficMap)));
  MP_ASSERT_OK(counters.update(test::kHostA, TrafficCounters{0, 0, 4'000, 1'000}));
  MP_ASSERT_OK_AND_ASSIGN(ingress, object.program_fd(kIngressProgram));
  MP_ASSERT_OK_AND_ASSIGN(egress_fd, object.program_fd(kEgressProgram));
  MP_ASSERT_OK_AND_ASSIGN(ingress_link, TcxLink::attach(ingress, ifindex, TcHook::ingress, {}));
  MP_ASSERT_OK_AND_ASSIGN(egress_link, TcxLink::attach(egress_fd, ifindex, TcHook::egress, {}));
  ingress_fd = ingress;
  traffic.ebpf = std::make_shared<SharedEbpf>(
      std::move(object),
      DataPlaneHooks(net.host_if(), ifindex, std::move(ingress_link), std::move(egress_link)),
      std::set<std::string, std::less<>>{});
}

// A blocking daily quota of 3,000 bytes for the device.
policy::StoredDevicePolicy blocking_quota() {
  policy::StoredDevicePolicy quota;
  quota.device.value = format_mac(test::kHostA);
  quota.quota =
      policy::TrafficQuotaPolicy{true, policy::QuotaPeriod::day, 3'000, policy::QuotaAction::block};
  return quota;
}

Result<HttpResponse> remove_device(TrafficContext& traffic) {
  const HttpRequest request{"DELETE", "/api/traffic/devices", {}, R"({"mac":"02:00:00:00:00:0a"})"};
  return handle_delete_traffic_device(request, traffic);
}

// Uploads of 1,000 bytes from the device until one is dropped (at most 20): how many passed.
void count_passing_uploads(int ingress_fd, int& passed) {
  passed = 0;
  for (int sent = 0; sent < 20; ++sent) {
    MP_ASSERT_OK_AND_ASSIGN(passes, upload_passes(ingress_fd, 1'000));
    if (!passes) return;
    ++passed;
  }
}

// The engine measured a blocking quota from the device's WAN total at the time (5,000 bytes, plus
// a 3,000-byte daily limit: blocked once it reaches 8,000). Removing the device and having it
// come back must not hand it those 5,000 bytes again: after the same first upload, the same
// number of uploads pass before the block, with or without the removal.
TEST(DeviceRemovalMaps, ARemovalLeavesABlockingQuotaWhereItWas) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, test::TestNetwork::create());
  struct Row {
    const char* name;
    bool removed;
  };
  const Row rows[] = {{"the device stays", false}, {"the device is removed meanwhile", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TrafficApiWorld world(kNow);
    int ingress_fd = -1;
    ASSERT_NO_FATAL_FAILURE(load_counting_plane(net, *world.traffic, ingress_fd));
    world.add_device(test::kHostA, Ipv4Address{192, 168, 1, 10});

    const auto policy_maps = policy::make_ebpf_policy_maps(world.traffic->ebpf, nullptr);
    std::optional<policy::KernelPolicyState> applied;
    const auto written =
        policy::apply_kernel_policy(*policy_maps, {test::kRouter}, {blocking_quota()}, applied);
    ASSERT_TRUE(written.has_value()) << written.error();

    MP_ASSERT_OK_AND_ASSIGN(first, upload_passes(ingress_fd, 1'000));
    ASSERT_TRUE(first);
    if (row.removed) {
      const auto reply = remove_device(*world.traffic);
      ASSERT_TRUE(reply.has_value()) << test::describe(reply.error());
      EXPECT_EQ(reply->status_code, 200);
      EXPECT_FALSE(get_device(*world.manager, test::kHostA).has_value());
    }
    int passed = 0;
    ASSERT_NO_FATAL_FAILURE(count_passing_uploads(ingress_fd, passed));
    EXPECT_EQ(passed, 2) << "7,000 and 8,000 bytes pass, the next upload finds the threshold";
  }
}

// The engine gives the device a blocking quota (a 3,000-byte daily limit on its WAN total of
// 5,000 bytes) while a removal of the device runs. Whichever comes first, the counters the
// threshold was measured from stay, or the threshold is measured from the counters that stay:
// 3,000 bytes pass after the apply, never the 5,000 counted before it once more. The apply that
// lands while the removal writes its files is held there by a lock the test keeps.
TEST(DeviceRemovalMaps, AQuotaAppliedDuringARemovalRestsOnTheCountersThatStay) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, test::TestNetwork::create());
  enum class When { before, while_writing_files, after };
  struct Row {
    const char* name;
    When when;
  };
  const Row rows[] = {
      {"the quota applied before the removal", When::before},
      {"the quota applied while the removal writes its files", When::while_writing_files},
      {"the quota applied after the removal", When::after},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TrafficApiWorld world(kNow);
    TrafficContext& traffic = *world.traffic;
    int ingress_fd = -1;
    ASSERT_NO_FATAL_FAILURE(load_counting_plane(net, traffic, ingress_fd));
    MP_ASSERT_OK_AND_ASSIGN(table, kernel_counter_table(traffic.ebpf));
    traffic.counter_table = share_counter_table(std::move(table), world.manager, traffic.removals,
                                                traffic.counter_table_problem);
    world.add_device(test::kHostA, Ipv4Address{192, 168, 1, 10});

    const auto policy_maps = policy::make_ebpf_policy_maps(traffic.ebpf, traffic.counter_table);
    std::optional<policy::KernelPolicyState> applied;
    const auto apply = [&] {
      const auto written =
          policy::apply_kernel_policy(*policy_maps, {test::kRouter}, {blocking_quota()}, applied);
      EXPECT_TRUE(written.has_value()) << written.error();
    };
    Result<HttpResponse> reply = fail("not removed");
    const auto remove = [&] { reply = remove_device(traffic); };

    switch (row.when) {
      case When::before:
        apply();
        remove();
        break;
      case When::while_writing_files: {
        std::unique_lock files(traffic.scheduled_limits->mutex);
        std::thread removal(remove);
        const bool waiting = test::eventually(
            [&] { return testing::threads_waiting_on(traffic.scheduled_limits->mutex) == 1; });
        if (waiting) apply();
        files.unlock();
        removal.join();
        ASSERT_TRUE(waiting) << "the removal never reached the schedule file";
        break;
      }
      case When::after:
        remove();
        apply();
        break;
    }
    ASSERT_TRUE(reply.has_value()) << test::describe(reply.error());
    EXPECT_EQ(reply->status_code, 200);
    EXPECT_FALSE(get_device(*world.manager, test::kHostA).has_value());
    int passed = 0;
    ASSERT_NO_FATAL_FAILURE(count_passing_uploads(ingress_fd, passed));
    EXPECT_EQ(passed, 3) << "the quota's 3,000 bytes pass, then the threshold holds";
  }
}

}  // namespace
}  // namespace mp::device_removal_maps_test

#pragma once

// A freshly loaded data plane for one test case, with the maps seeded through the loader view
// and the classifiers run on crafted frames with BPF_PROG_TEST_RUN.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/ebpf_object.hpp"
#include "support/netns.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp::test {

// Verdicts as the test run reports them.
inline constexpr int kNoVerdict = -1;
inline constexpr int kDrop = 2;

enum class Hook { kIngress, kEgress };

struct Ipv4Subnet {
  std::string network;
  std::string mask;
  bool enabled = true;
};

struct Ipv6Subnet {
  std::string network;
  std::uint8_t prefix_len;
  bool enabled = true;
};

class Dataplane {
 public:
  static Result<Dataplane> load();

  // Back to the state right after loading: switches off, no subnets, empty maps and ring.
  Result<void> reset() const;

  Result<void> enable(bool traffic, bool dns) const;
  Result<void> set_ipv4_subnets(const std::vector<Ipv4Subnet>& subnets) const;
  Result<void> set_ipv6_subnets(const std::vector<Ipv6Subnet>& subnets) const;

  // The program's return value (kNoVerdict or kDrop), over `repeat` back-to-back runs.
  Result<int> run(Hook hook, const std::vector<std::uint8_t>& frame,
                  std::uint32_t repeat = 1) const;

  // Ring items captured so far, drained.
  Result<std::vector<std::vector<std::uint8_t>>> drain_dns() const;
  // The DNS ring buffer's map fd, to watch for the kernel's wakeups.
  int dns_ring_fd() const { return dns_fd_; }

  MapView<std::uint32_t, std::uint8_t> mod_flags;
  MapView<std::uint32_t, Ipv4SubnetEntry> ipv4_net;
  MapView<std::uint32_t, Ipv6SubnetEntry> ipv6_net;
  MapView<MacAddress, TrafficCounters> traffic;
  MapView<MacAddress, RateLimitEntry> rate_limit;
  MapView<MacAddress, TokenBucketState> buckets;
  MapView<MacAddress, QuotaThresholds> quota_lim;
  MapView<MacAddress, std::uint8_t> quota_blk;

  const EbpfObject& object() const { return object_; }

 private:
  Dataplane(EbpfObject object, MapView<std::uint32_t, std::uint8_t> mod_flags,
            MapView<std::uint32_t, Ipv4SubnetEntry> ipv4_net,
            MapView<std::uint32_t, Ipv6SubnetEntry> ipv6_net,
            MapView<MacAddress, TrafficCounters> traffic,
            MapView<MacAddress, RateLimitEntry> rate_limit,
            MapView<MacAddress, TokenBucketState> buckets,
            MapView<MacAddress, QuotaThresholds> quota_lim,
            MapView<MacAddress, std::uint8_t> quota_blk, int ingress, int egress, int dns_fd);

  EbpfObject object_;
  int ingress_fd_;
  int egress_fd_;
  int dns_fd_;
};

// The kernel's monotonic clock, the one the programs read.
std::uint64_t monotonic_now_ns();

// The error's message and first cause, for assertion output.
std::string describe(const Error& error);

}  // namespace mp::test

// Unwraps a result in a test, failing the test with the error's text.
#define MP_ASSERT_OK_AND_ASSIGN(lhs, expr)                                             \
  auto lhs##_result = (expr);                                                          \
  ASSERT_TRUE(lhs##_result.has_value()) << ::mp::test::describe(lhs##_result.error()); \
  auto& lhs = *lhs##_result

#define MP_ASSERT_OK(expr)                                                               \
  do {                                                                                   \
    auto mp_ok_result = (expr);                                                          \
    ASSERT_TRUE(mp_ok_result.has_value()) << ::mp::test::describe(mp_ok_result.error()); \
  } while (0)

// Skips the test when the process cannot load eBPF objects.
#define MP_REQUIRE_ROOT() MP_SKIP_UNLESS_ROOT("data-plane tests need root to load eBPF")

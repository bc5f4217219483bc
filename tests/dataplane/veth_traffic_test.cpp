#include <net/if.h>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"
#include "support/netns.hpp"

namespace mp::test {
namespace {

// Both classifiers on one interface through a clsact qdisc; removed with the qdisc.
class ClsactAttachment {
 public:
  static Result<ClsactAttachment> attach(int ifindex, int ingress_fd, int egress_fd) {
    ClsactAttachment owner(ifindex);
    if (int err = bpf_tc_hook_create(&owner.hook_); err != 0) {
      return std::unexpected(os_error("create the clsact qdisc", -err));
    }
    owner.created_ = true;
    for (auto [point, fd] : {std::pair{BPF_TC_INGRESS, ingress_fd}, {BPF_TC_EGRESS, egress_fd}}) {
      LIBBPF_OPTS(bpf_tc_hook, side, .ifindex = ifindex, .attach_point = point);
      LIBBPF_OPTS(bpf_tc_opts, filter, .prog_fd = fd);
      if (int err = bpf_tc_attach(&side, &filter); err != 0) {
        return std::unexpected(os_error("attach a classifier", -err));
      }
    }
    return owner;
  }

  ClsactAttachment(ClsactAttachment&& other) noexcept
      : hook_(other.hook_), created_(std::exchange(other.created_, false)) {}
  ClsactAttachment(const ClsactAttachment&) = delete;
  ClsactAttachment& operator=(const ClsactAttachment&) = delete;
  ClsactAttachment& operator=(ClsactAttachment&&) = delete;
  ~ClsactAttachment() {
    if (created_) bpf_tc_hook_destroy(&hook_);
  }

 private:
  explicit ClsactAttachment(int ifindex) {
    hook_.sz = sizeof(hook_);
    hook_.ifindex = ifindex;
    hook_.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
  }
  bpf_tc_hook hook_{};
  bool created_ = false;
};

// The LAN device in the namespace pings the host side, where the classifiers sit. Only the
// device's own address is local, so its echo requests are uploads seen on ingress and the
// replies are downloads seen on egress.
TEST(DataplaneOnVeth, CountsRealPingsInTheirDirection) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, TestNetwork::create());
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets({{net.ns_ip(), "255.255.255.255"}}));

  const int ifindex = static_cast<int>(if_nametoindex(net.host_if().c_str()));
  ASSERT_GT(ifindex, 0);
  MP_ASSERT_OK_AND_ASSIGN(ingress, plane.object().program_fd(kIngressProgram));
  MP_ASSERT_OK_AND_ASSIGN(egress, plane.object().program_fd(kEgressProgram));
  const auto attachment = ClsactAttachment::attach(ifindex, ingress, egress);
  ASSERT_TRUE(attachment.has_value()) << describe(attachment.error());

  constexpr int kPings = 5;
  constexpr int kPayload = 100;
  constexpr std::uint64_t kIpLength = kPayload + 8 + 20;  // ICMP and IPv4 headers
  MP_ASSERT_OK(net.ping_host(kPings, kPayload));

  MP_ASSERT_OK_AND_ASSIGN(counted, traffic_text(plane));
  EXPECT_EQ(
      counted,
      expected_text(
          {{.mac = net.ns_mac(), .wan_tx = kPings * kIpLength, .wan_rx = kPings * kIpLength}}));
}

}  // namespace
}  // namespace mp::test

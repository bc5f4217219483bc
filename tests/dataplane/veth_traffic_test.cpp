#include <net/if.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"
#include "support/build_paths.hpp"
#include "support/echo_requests.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/raw_frame_sender.hpp"

namespace mp::test {
namespace {

// A clsact qdisc on one interface with classifiers attached in priority order (a lower
// number runs first); the qdisc, and with it every classifier, goes when the owner does.
class ClsactHooks {
 public:
  static Result<ClsactHooks> create(int ifindex) {
    ClsactHooks owner(ifindex);
    if (int err = bpf_tc_hook_create(&owner.hook_); err != 0) {
      return std::unexpected(os_error("create the clsact qdisc", -err));
    }
    owner.created_ = true;
    return owner;
  }

  Result<void> attach(bpf_tc_attach_point point, int program_fd, std::uint32_t priority = 0) {
    LIBBPF_OPTS(bpf_tc_hook, side, .ifindex = hook_.ifindex, .attach_point = point);
    LIBBPF_OPTS(bpf_tc_opts, filter, .prog_fd = program_fd, .priority = priority);
    if (int err = bpf_tc_attach(&side, &filter); err != 0) {
      return std::unexpected(os_error("attach a classifier", -err));
    }
    return {};
  }

  ClsactHooks(ClsactHooks&& other) noexcept
      : hook_(other.hook_), created_(std::exchange(other.created_, false)) {}
  ClsactHooks(const ClsactHooks&) = delete;
  ClsactHooks& operator=(const ClsactHooks&) = delete;
  ClsactHooks& operator=(ClsactHooks&&) = delete;
  ~ClsactHooks() {
    if (created_) bpf_tc_hook_destroy(&hook_);
  }

 private:
  explicit ClsactHooks(int ifindex) {
    hook_.sz = sizeof(hook_);
    hook_.ifindex = ifindex;
    hook_.attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS);
  }
  bpf_tc_hook hook_{};
  bool created_ = false;
};

// The LAN device in the namespace pings the host side, where the classifiers sit. Only the
// device's own address is local, so its echo requests are uploads seen on ingress and the
// replies are downloads seen on egress: the host side answers each request that reaches it, so
// both are the requests that arrived, whether or not a reply got back. (The namespace's IPv6
// link-local chatter is LAN traffic and may add LAN bytes; the WAN bytes are the pings' alone.)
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
  MP_ASSERT_OK_AND_ASSIGN(hooks, ClsactHooks::create(ifindex));
  MP_ASSERT_OK(hooks.attach(BPF_TC_INGRESS, ingress));
  MP_ASSERT_OK(hooks.attach(BPF_TC_EGRESS, egress));

  MP_ASSERT_OK_AND_ASSIGN(pings, EchoRequests::open(net, 100));
  MP_ASSERT_OK(pings.send(5));

  MP_ASSERT_OK_AND_ASSIGN(entries, plane.traffic.entries());
  for (const auto& [device, counters] : entries) {
    SCOPED_TRACE(format_mac(device));
    const bool pinger = device == net.ns_mac();
    EXPECT_EQ(counters.wan_tx_bytes, pinger ? pings.arrived_bytes() : 0);
    EXPECT_EQ(counters.wan_rx_bytes, pinger ? pings.arrived_bytes() : 0);
  }
  MP_ASSERT_OK_AND_ASSIGN(pinger, plane.traffic.lookup(net.ns_mac()));
  EXPECT_TRUE(pinger.has_value());
}

// What the probe classifiers record per frame length.
struct ProbeSeen {
  std::uint64_t frames;
  std::uint32_t linear_bytes;
  std::uint32_t padding;
};

// Keeps the calling thread on the CPU it runs on: frames sent one after another then queue
// on one CPU's backlog and reach the ingress hook in the order they were sent.
class PinnedToThisCpu {
 public:
  PinnedToThisCpu() {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  }
  PinnedToThisCpu(const PinnedToThisCpu&) = delete;
  PinnedToThisCpu& operator=(const PinnedToThisCpu&) = delete;
  ~PinnedToThisCpu() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

enum class From { kLanDevice, kRouter };  // ingress hook, egress hook
enum class Policy { kNone, kTokensForOneFrame, kBlocked };

struct HookCase {
  std::string name;
  From from;
  std::vector<std::uint8_t> frame;
  FrameLayout layout = FrameLayout::kLinear;
  int copies = 1;
  Policy policy = Policy::kNone;
  bool dns_on = false;
  // Expected:
  bool send_refused = false;         // by the sending kernel: the frame reaches no hook
  int drops_reported = 0;            // sends that failed because the egress hook dropped the frame
  std::uint32_t length_at_hook = 0;  // skb->len, the tag of a stripped 802.1Q header gone
  std::uint32_t linear_at_hook = 0;  // 0: not checked
  std::uint64_t passed = 0;          // copies that got past the data plane
  std::uint64_t counted = 0;         // the device's WAN bytes in the frame's direction
  bool captured = false;             // one DNS record of the frame as the hook saw it
};

// The data plane at a real hook: frames written onto the veth pair by a packet socket, with the
// data plane's classifiers between two probes on the host side's hooks. The namespace side
// sends to the ingress hook, the host side sends through its egress hook. The pair carries
// 9000-byte frames, more than the test run takes; a frame of a page or more can be built with
// its IP header in pages, which the classifiers must pull in to count, limit and block it.
//
// The device is a made-up MAC whose frames no stack answers (uploads go to a MAC that is not
// the host's, downloads to a MAC the namespace does not have), so only the test's frames count.
TEST(DataplaneOnVeth, FramesAsTheKernelBuildsThemAtTheRealHooks) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, TestNetwork::create());
  for (const auto& step :
       {std::vector<std::string>{"ip", "link", "set", net.host_if(), "mtu", "9000"},
        std::vector<std::string>{"ip", "-n", net.ns(), "link", "set", net.ns_if(), "mtu",
                                 "9000"}}) {
    MP_ASSERT_OK(run_checked(step));
  }
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  std::ifstream file(frame_probe_object_path(), std::ios::binary);
  ASSERT_TRUE(file) << frame_probe_object_path();
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  MP_ASSERT_OK_AND_ASSIGN(
      probes,
      EbpfObject::open_and_load(std::as_bytes(std::span(image.data(), image.size())), "probes"));
  const auto probe_map = [&probes](const char* name) {
    return probes.map<std::uint32_t, ProbeSeen>(name);
  };
  MP_ASSERT_OK_AND_ASSIGN(before, probe_map("PROBE_BEFORE"));
  MP_ASSERT_OK_AND_ASSIGN(after, probe_map("PROBE_AFTER"));

  const int ifindex = static_cast<int>(if_nametoindex(net.host_if().c_str()));
  ASSERT_GT(ifindex, 0);
  MP_ASSERT_OK_AND_ASSIGN(hooks, ClsactHooks::create(ifindex));
  for (auto [point, program] :
       {std::pair{BPF_TC_INGRESS, kIngressProgram}, std::pair{BPF_TC_EGRESS, kEgressProgram}}) {
    MP_ASSERT_OK_AND_ASSIGN(probe_before, probes.program_fd("probe_before"));
    MP_ASSERT_OK_AND_ASSIGN(classifier, plane.object().program_fd(program));
    MP_ASSERT_OK_AND_ASSIGN(probe_after, probes.program_fd("probe_after"));
    MP_ASSERT_OK(hooks.attach(point, probe_before, 1));
    MP_ASSERT_OK(hooks.attach(point, classifier, 2));
    MP_ASSERT_OK(hooks.attach(point, probe_after, 3));
  }
  MP_ASSERT_OK_AND_ASSIGN(lan_side, RawFrameSender::open(net.ns(), net.ns_if()));
  MP_ASSERT_OK_AND_ASSIGN(router_side, RawFrameSender::open("", net.host_if()));

  const MacAddress device = mac(0x77);
  const MacAddress not_the_host = mac(0x78);
  const MacAddress router = net.host_mac();
  const std::string& lan_ip = net.ns_ip();
  const std::string& wan_ip = net.host_ip();
  const auto upload = [&](std::size_t ip_length) {
    return ipv4_udp(device, not_the_host, lan_ip, wan_ip, ip_length);
  };
  const auto download = [&](std::size_t ip_length) {
    return ipv4_udp(router, device, wan_ip, lan_ip, ip_length);
  };
  const auto tagged_query = [&](std::vector<std::uint16_t> tags) {
    Frame frame;
    frame.eth(device, not_the_host);
    for (auto tag : tags) frame.vlan(tag);
    return frame.ipv4(lan_ip, wan_ip).udp(40000, 53).dns().bytes();
  };
  const auto single_tagged = tagged_query({10});
  const auto double_tagged = tagged_query({10, 20});
  const auto untagged_length = static_cast<std::uint32_t>(single_tagged.size() - 4);
  // Frames of a type nobody handles, sent after each row's frames: once the probe after the
  // data plane has seen it, every frame before it on the same CPU has been through the hook.
  const std::vector<std::uint8_t> marker =
      Frame().eth(device, not_the_host, 0x88B5).payload(1200).bytes();

  const std::vector<HookCase> cases = {
      {.name = "an upload with its IP header in pages is counted",
       .from = From::kLanDevice,
       .frame = upload(9000),
       .layout = FrameLayout::kHeadersInPages,
       .length_at_hook = 9014,
       .linear_at_hook = 14,
       .passed = 1,
       .counted = 9000},
      {.name = "a download with its IP header in pages is counted",
       .from = From::kRouter,
       .frame = download(8000),
       .layout = FrameLayout::kHeadersInPages,
       .length_at_hook = 8014,
       .linear_at_hook = 14,
       .passed = 1,
       .counted = 8000},
      {.name = "uploads in pages are limited: tokens for one, the second is dropped",
       .from = From::kLanDevice,
       .frame = upload(6000),
       .layout = FrameLayout::kHeadersInPages,
       .copies = 2,
       .policy = Policy::kTokensForOneFrame,
       .length_at_hook = 6014,
       .linear_at_hook = 14,
       .passed = 1,
       .counted = 6000},
      // A drop on the egress hook reaches the sender as a failed send.
      {.name = "downloads in pages are limited: tokens for one, the second is dropped",
       .from = From::kRouter,
       .frame = download(7000),
       .layout = FrameLayout::kHeadersInPages,
       .copies = 2,
       .policy = Policy::kTokensForOneFrame,
       .drops_reported = 1,
       .length_at_hook = 7014,
       .linear_at_hook = 14,
       .passed = 1,
       .counted = 7000},
      {.name = "a blocked device's upload in pages is dropped",
       .from = From::kLanDevice,
       .frame = upload(5000),
       .layout = FrameLayout::kHeadersInPages,
       .policy = Policy::kBlocked,
       .length_at_hook = 5014,
       .linear_at_hook = 14},
      {.name = "a blocked device's download in pages is dropped",
       .from = From::kRouter,
       .frame = download(4500),
       .layout = FrameLayout::kHeadersInPages,
       .policy = Policy::kBlocked,
       .drops_reported = 1,
       .length_at_hook = 4514,
       .linear_at_hook = 14},
      {.name = "a linear upload beyond what the test run takes is counted",
       .from = From::kLanDevice,
       .frame = upload(8500),
       .length_at_hook = 8514,
       .linear_at_hook = 8514,
       .passed = 1,
       .counted = 8500},
      {.name = "a 13-byte frame is refused by the sending kernel and never reaches a hook",
       .from = From::kLanDevice,
       .frame = cut(upload(100), 13),
       .send_refused = true},
      {.name = "a 14-byte IPv4 frame with no IP header passes uncounted",
       .from = From::kLanDevice,
       .frame = cut(upload(100), 14),
       .length_at_hook = 14,
       .passed = 1},
      {.name = "a 33-byte frame, one byte short of the IPv4 header, passes uncounted",
       .from = From::kLanDevice,
       .frame = cut(upload(100), 33),
       .length_at_hook = 33,
       .passed = 1},
      {.name = "a 33-byte frame on the egress hook passes uncounted",
       .from = From::kRouter,
       .frame = cut(download(100), 33),
       .length_at_hook = 33,
       .passed = 1},
      // The kernel takes a single 802.1Q tag off before the ingress hook: the classifiers see
      // the untagged frame and count, limit and capture it like any other.
      {.name = "a single-tagged DNS query arrives untagged: counted and captured",
       .from = From::kLanDevice,
       .frame = single_tagged,
       .dns_on = true,
       .length_at_hook = untagged_length,
       .passed = 1,
       .counted = untagged_length - 14,
       .captured = true},
      {.name = "a single-tagged upload of a blocked device is dropped",
       .from = From::kLanDevice,
       .frame = single_tagged,
       .policy = Policy::kBlocked,
       .length_at_hook = untagged_length},
      // Only the outer tag is taken off: the inner one stays in the frame, which the
      // classifiers pass without counting or capturing.
      {.name = "a double-tagged query keeps its inner tag: passes, uncounted, not captured",
       .from = From::kLanDevice,
       .frame = double_tagged,
       .dns_on = true,
       .length_at_hook = untagged_length + 4,
       .passed = 1},
  };

  const PinnedToThisCpu pinned;
  std::uint64_t markers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(true, c.dns_on));
    MP_ASSERT_OK(plane.set_ipv4_subnets({{lan_ip, "255.255.255.255"}}));
    MP_ASSERT_OK(before.clear());
    MP_ASSERT_OK(after.clear());
    const bool is_upload = c.from == From::kLanDevice;
    const std::uint64_t ip_length = c.frame.size() >= 34 ? c.frame.size() - 14 : 0;
    if (c.policy == Policy::kTokensForOneFrame) {
      const std::uint64_t future = monotonic_now_ns() + 3600ULL * 1'000'000'000ULL;
      MP_ASSERT_OK(plane.rate_limit.update(device, RateLimitEntry{1, 1}));
      MP_ASSERT_OK(
          plane.buckets.update(device, TokenBucketState{ip_length, ip_length, future, future}));
    }
    if (c.policy == Policy::kBlocked) MP_ASSERT_OK(plane.quota_blk.update(device, 1));

    const RawFrameSender& sender = is_upload ? lan_side : router_side;
    int failed_sends = 0;
    for (int copy = 0; copy < c.copies; ++copy) {
      const auto sent = sender.send(c.frame, c.layout);
      if (!sent) ++failed_sends;
    }
    EXPECT_EQ(failed_sends, c.send_refused ? c.copies : c.drops_reported);
    MP_ASSERT_OK(sender.send(marker));
    ++markers;
    const auto marker_length = static_cast<std::uint32_t>(marker.size());
    ASSERT_TRUE(eventually([&] {
      auto seen = after.lookup(marker_length);
      return seen && *seen && (*seen)->frames >= 1;
    })) << "the marker never got through";

    if (!c.send_refused) {
      MP_ASSERT_OK_AND_ASSIGN(at_hook, before.lookup(c.length_at_hook));
      ASSERT_TRUE(at_hook.has_value()) << "no frame of " << c.length_at_hook << " bytes seen";
      EXPECT_EQ(at_hook->frames, static_cast<std::uint64_t>(c.copies));
      if (c.linear_at_hook != 0) {
        EXPECT_EQ(at_hook->linear_bytes, c.linear_at_hook);
      }
      MP_ASSERT_OK_AND_ASSIGN(past, after.lookup(c.length_at_hook));
      EXPECT_EQ(past ? past->frames : 0, c.passed);
    } else {
      MP_ASSERT_OK_AND_ASSIGN(seen, before.keys());
      for (std::uint32_t length : seen) EXPECT_GE(length, 14u);
    }

    MP_ASSERT_OK_AND_ASSIGN(counters, plane.traffic.lookup(device));
    const std::uint64_t counted =
        !counters ? 0 : (is_upload ? counters->wan_tx_bytes : counters->wan_rx_bytes);
    EXPECT_EQ(counted, c.counted);

    MP_ASSERT_OK_AND_ASSIGN(items, plane.drain_dns());
    ASSERT_EQ(items.size(), c.captured ? 1u : 0u);
    if (c.captured) {
      PacketHeader header{};
      ASSERT_GE(items[0].size(), sizeof(header) + 14);
      std::memcpy(&header, items[0].data(), sizeof(header));
      EXPECT_EQ(header.packet_len, c.length_at_hook);
      EXPECT_EQ(header.captured_len, c.length_at_hook);
      const std::uint8_t* captured = items[0].data() + sizeof(header);
      EXPECT_EQ(captured[12], 0x08);
      EXPECT_EQ(captured[13], 0x00) << "the capture holds the frame without its tag";
    }
  }
  EXPECT_EQ(markers, cases.size());
}

}  // namespace
}  // namespace mp::test

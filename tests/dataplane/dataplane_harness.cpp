/*
 * Loads the eBPF object for a test and resolves its eleven handles: eight maps, the ingress and
 * egress programs, and the DNS ring buffer. Tests use the wrapper to seed maps, flip the module
 * switches, run a classifier on a crafted frame through BPF_PROG_TEST_RUN and read back DNS ring
 * items. `reset` lets one loaded `Dataplane` serve many table cases without reloading.
 * `monotonic_now_ns` and `describe` support assertions.
 */
#include "dataplane/dataplane_harness.hpp"

#include <arpa/inet.h>
#include <time.h>

#include <bpf/bpf.h>

#include "ebpf/ring_buffer.hpp"

namespace mp::test {

Result<Dataplane> Dataplane::load() {
  auto object = EbpfObject::open_and_load();
  if (!object) return std::unexpected(object.error());
  auto mod_flags = object->map<std::uint32_t, std::uint8_t>(kModFlagsMap);
  auto ipv4_net = object->map<std::uint32_t, Ipv4SubnetEntry>(kIpv4NetMap);
  auto ipv6_net = object->map<std::uint32_t, Ipv6SubnetEntry>(kIpv6NetMap);
  auto traffic = object->map<MacAddress, TrafficCounters>(kTrafficMap);
  auto rate_limit = object->map<MacAddress, RateLimitEntry>(kRateLimitMap);
  auto buckets = object->map<MacAddress, TokenBucketState>(kBucketsMap);
  auto quota_lim = object->map<MacAddress, QuotaThresholds>(kQuotaLimitMap);
  auto quota_blk = object->map<MacAddress, std::uint8_t>(kQuotaBlockMap);
  auto ingress = object->program_fd(kIngressProgram);
  auto egress = object->program_fd(kEgressProgram);
  auto dns = object->ring_buffer_fd(kDnsDataMap);
  // Every lookup is attempted before any is checked, and the list keeps declaration order, so the
  // error returned is the earliest failing one; for example, a missing traffic map is reported
  // even if the egress program also failed.
  for (const Error* error :
       {mod_flags ? nullptr : &mod_flags.error(), ipv4_net ? nullptr : &ipv4_net.error(),
        ipv6_net ? nullptr : &ipv6_net.error(), traffic ? nullptr : &traffic.error(),
        rate_limit ? nullptr : &rate_limit.error(), buckets ? nullptr : &buckets.error(),
        quota_lim ? nullptr : &quota_lim.error(), quota_blk ? nullptr : &quota_blk.error(),
        ingress ? nullptr : &ingress.error(), egress ? nullptr : &egress.error(),
        dns ? nullptr : &dns.error()}) {
    if (error != nullptr) return std::unexpected(*error);
  }
  return Dataplane(std::move(*object), *mod_flags, *ipv4_net, *ipv6_net, *traffic, *rate_limit,
                   *buckets, *quota_lim, *quota_blk, *ingress, *egress, *dns);
}

Dataplane::Dataplane(EbpfObject object, MapView<std::uint32_t, std::uint8_t> mod_flags,
                     MapView<std::uint32_t, Ipv4SubnetEntry> ipv4_net,
                     MapView<std::uint32_t, Ipv6SubnetEntry> ipv6_net,
                     MapView<MacAddress, TrafficCounters> traffic,
                     MapView<MacAddress, RateLimitEntry> rate_limit,
                     MapView<MacAddress, TokenBucketState> buckets,
                     MapView<MacAddress, QuotaThresholds> quota_lim,
                     MapView<MacAddress, std::uint8_t> quota_blk, int ingress, int egress,
                     int dns_fd)
    : mod_flags(std::move(mod_flags)),
      ipv4_net(std::move(ipv4_net)),
      ipv6_net(std::move(ipv6_net)),
      traffic(std::move(traffic)),
      rate_limit(std::move(rate_limit)),
      buckets(std::move(buckets)),
      quota_lim(std::move(quota_lim)),
      quota_blk(std::move(quota_blk)),
      object_(std::move(object)),
      ingress_fd_(ingress),
      egress_fd_(egress),
      dns_fd_(dns_fd) {}

Result<void> Dataplane::reset() const {
  // Every one of the WEMB_SUBNET_SLOTS slots is overwritten with a value-initialized entry instead
  // of being deleted. `set_ipv4_subnets` and `set_ipv6_subnets` write only as many slots as they
  // are given, so a slot enabled by an earlier case would otherwise stay enabled.
  for (std::uint32_t slot = 0; slot < WEMB_SUBNET_SLOTS; ++slot) {
    if (auto r = ipv4_net.update(slot, Ipv4SubnetEntry{}); !r) return r;
    if (auto r = ipv6_net.update(slot, Ipv6SubnetEntry{}); !r) return r;
  }
  if (auto r = enable(false, false); !r) return r;
  // All five clears run before any result is checked, so later maps are still emptied when an
  // earlier clear fails; only the first failure is returned.
  for (auto cleared : {traffic.clear(), buckets.clear(), rate_limit.clear(), quota_lim.clear(),
                       quota_blk.clear()}) {
    if (!cleared) return std::unexpected(cleared.error());
  }
  // Discards items an earlier case left in the ring, so the next `drain_dns` sees only the
  // captures of the current case.
  if (auto drained = drain_dns(); !drained) return std::unexpected(drained.error());
  return {};
}

Result<void> Dataplane::enable(bool traffic_on, bool dns_on) const {
  // The traffic switch is written first; if that write fails, the DNS switch keeps its previous
  // value.
  if (auto r = mod_flags.update(WEMB_MODULE_TRAFFIC, traffic_on ? 1 : 0); !r) return r;
  return mod_flags.update(WEMB_MODULE_DNS, dns_on ? 1 : 0);
}

Result<void> Dataplane::set_ipv4_subnets(const std::vector<Ipv4Subnet>& subnets) const {
  // Subnets fill slots from 0 upward in vector order, and slots past `subnets.size()` keep
  // whatever they held.
  for (std::uint32_t slot = 0; slot < subnets.size(); ++slot) {
    Ipv4SubnetEntry entry{};
    // `inet_pton` returns 1 only for a well-formed address and writes network-order bytes into the
    // entry. Any other result rejects the table, but slots written before the bad entry stay
    // written.
    if (inet_pton(AF_INET, subnets[slot].network.c_str(), entry.network_addr) != 1 ||
        inet_pton(AF_INET, subnets[slot].mask.c_str(), entry.subnet_mask) != 1) {
      return fail("bad IPv4 subnet in test table");
    }
    entry.enabled = subnets[slot].enabled ? 1 : 0;
    if (auto r = ipv4_net.update(slot, entry); !r) return r;
  }
  return {};
}

Result<void> Dataplane::set_ipv6_subnets(const std::vector<Ipv6Subnet>& subnets) const {
  for (std::uint32_t slot = 0; slot < subnets.size(); ++slot) {
    Ipv6SubnetEntry entry{};
    if (inet_pton(AF_INET6, subnets[slot].network.c_str(), entry.network_addr) != 1) {
      return fail("bad IPv6 subnet in test table");
    }
    // The prefix length is copied as given, without a range check.
    entry.prefix_len = subnets[slot].prefix_len;
    entry.enabled = subnets[slot].enabled ? 1 : 0;
    if (auto r = ipv6_net.update(slot, entry); !r) return r;
  }
  return {};
}

Result<int> Dataplane::run(Hook hook, const std::vector<std::uint8_t>& frame,
                           std::uint32_t repeat) const {
  // With `repeat` above 1 the kernel runs the program that many times on the same input, which
  // fills the ring quickly in the ring tests.
  LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = frame.data(),
              .data_size_in = static_cast<std::uint32_t>(frame.size()),
              .repeat = static_cast<int>(repeat));
  int fd = hook == Hook::kIngress ? ingress_fd_ : egress_fd_;
  // libbpf reports failure as a negative errno, so it is negated before being wrapped.
  if (int err = bpf_prog_test_run_opts(fd, &options); err != 0) {
    return std::unexpected(os_error("test run of the classifier", -err));
  }
  return static_cast<int>(options.retval);
}

Result<std::vector<std::vector<std::uint8_t>>> Dataplane::drain_dns() const {
  // Held through a `shared_ptr` so the callback, captured by value into the reader, appends to the
  // same vector this function returns after `consume`.
  auto items = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
  auto reader = EbpfRingBuffer::open(dns_fd_, [items](std::span<const std::uint8_t> item) {
    items->emplace_back(item.begin(), item.end());
  });
  if (!reader) return std::unexpected(reader.error());
  // A failing consume discards any items already collected into `items`.
  if (auto consumed = reader->consume(); !consumed) return std::unexpected(consumed.error());
  return *items;
}

std::uint64_t monotonic_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are scaled to nanoseconds and added, so 3 s and 250 ns gives 3'000'000'250.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace mp::test

namespace mp::test {

std::string describe(const Error& error) {
  std::string text = error.message();
  // Appends every cause, each after ": ", so a message "load" with causes "a" and "b" becomes
  // "load: a: b".
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

}  // namespace mp::test

// Per-packet cost of the two classifiers on representative frames, against an empty classifier
// (return "no verdict") loaded in the same run. The kernel times each BPF_PROG_TEST_RUN burst
// itself; the figure is its average per run. Needs root.
//
// Figures follow the table: a limited WAN upload (with and without a quota) as a ratio to a
// reference classifier that does only the five per-device hash lookups the maps require
// (bench/objects/five_lookups.bpf.c, its maps seeded as the data plane's are), and to the same
// plus the clock read a limited packet needs; and the nanoseconds the DNS capture's switch adds to
// a packet that is not DNS (the same frame with the switch off and on).
//
//   build/bench/bench_classifier_cost [--benchmark_repetitions=5]

#include <linux/bpf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <bpf/bpf.h>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/ebpf_object.hpp"
#include "ebpf/ring_buffer.hpp"
#include "support/frame_builder.hpp"
#include "utils/files.hpp"

namespace {

using mp::test::Frame;
using mp::test::mac;

constexpr std::uint32_t kBurst = 20000;
// A capturing burst must fit the 256 KiB ring (about 170 records), or it would time the
// ring-full path instead of the copy.
constexpr std::uint32_t kCaptureBurst = 150;

const mp::MacAddress kRouter = mac(0x01);
const mp::MacAddress kHost = mac(0x0a);
const mp::MacAddress kPeer = mac(0x0b);
// Limited like kHost and with a quota whose thresholds are never reached in a burst.
const mp::MacAddress kQuotaHost = mac(0x0c);

// The smallest classifier there is: r0 = -1 (no verdict); exit.
int load_empty_classifier() {
  bpf_insn program[2] = {};
  program[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
  program[0].dst_reg = BPF_REG_0;
  program[0].imm = -1;
  program[1].code = BPF_JMP | BPF_EXIT;

  return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "bench_empty", "GPL", program, 2, nullptr);
}

// Average kernel-measured nanoseconds per run over one burst.
double ns_per_packet(int fd, const std::vector<std::uint8_t>& frame, std::uint32_t burst) {
  LIBBPF_OPTS(bpf_test_run_opts, options, .data_in = frame.data(),
              .data_size_in = static_cast<std::uint32_t>(frame.size()),
              .repeat = static_cast<int>(burst));
  if (bpf_prog_test_run_opts(fd, &options) != 0) return -1;
  return static_cast<double>(options.duration);
}

enum class Program { ingress, egress, reference };

struct Scenario {
  std::string name;
  Program program;
  std::vector<std::uint8_t> frame;
  bool captured = false;
  // Also run against the five-lookup reference, and with the DNS switch off, burst for burst:
  // the machine is shared, so only figures measured side by side compare.
  bool against_reference = false;
  bool against_dns_off = false;
};

// Per run of each scenario, for the summary after the table.
struct Figures {
  std::vector<double> reference_ratio;
  std::vector<double> clock_reference_ratio;
  std::vector<double> dns_added_ns;
};

struct Setup {
  int empty_fd;
  int reference_fd;
  int clock_reference_fd;
  const mp::MapView<std::uint32_t, std::uint8_t>* flags;
  mp::EbpfRingBuffer* ring;
  std::map<std::string, Figures>* figures;
};

void measure(benchmark::State& state, int fd, const Setup& setup, const Scenario& scenario) {
  mp::EbpfRingBuffer* ring = scenario.captured ? setup.ring : nullptr;
  const std::uint32_t burst = ring != nullptr ? kCaptureBurst : kBurst;
  const auto& frame = scenario.frame;
  const auto dns_switch = [&](bool on) {
    return setup.flags->update(WEMB_MODULE_DNS, on ? 1 : 0).has_value();
  };
  double total = 0, empty_total = 0, reference_total = 0, clock_reference_total = 0;
  double dns_off_total = 0;
  for (auto _ : state) {
    const double cost = ns_per_packet(fd, frame, burst);
    const double empty = ns_per_packet(setup.empty_fd, frame, burst);
    const double reference =
        scenario.against_reference ? ns_per_packet(setup.reference_fd, frame, burst) : 0;
    const double clock_reference =
        scenario.against_reference ? ns_per_packet(setup.clock_reference_fd, frame, burst) : 0;
    double dns_off = 0;
    if (scenario.against_dns_off) {
      dns_off = dns_switch(false) ? ns_per_packet(fd, frame, burst) : -1;
      if (!dns_switch(true)) dns_off = -1;
    }
    if (cost < 0 || empty < 0 || reference < 0 || clock_reference < 0 || dns_off < 0 ||
        (ring != nullptr && !ring->consume())) {
      state.SkipWithError("test run failed");
      return;
    }
    total += cost;
    empty_total += empty;
    reference_total += reference;
    clock_reference_total += clock_reference;
    dns_off_total += dns_off;
    state.SetIterationTime(cost * 1e-9);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ns_per_packet"] = total / runs;
  state.counters["empty_ns"] = empty_total / runs;
  state.counters["ratio"] = empty_total > 0 ? total / empty_total : 0;
  auto& figures = (*setup.figures)[scenario.name];
  if (scenario.against_reference) {
    state.counters["reference_ns"] = reference_total / runs;
    state.counters["clock_reference_ns"] = clock_reference_total / runs;
    figures.reference_ratio.push_back(total / reference_total);
    figures.clock_reference_ratio.push_back(total / clock_reference_total);
  }
  if (scenario.against_dns_off) {
    state.counters["dns_off_ns"] = dns_off_total / runs;
    figures.dns_added_ns.push_back((total - dns_off_total) / runs);
  }
}

// "name: 1.10 to 1.20 (5 runs)".
void print_range(const std::string& what, const std::vector<double>& values, const char* unit) {
  if (values.empty()) return;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("%s: %.2f%s", what.c_str(), *low, unit);
  if (values.size() > 1) std::printf(" to %.2f%s (%zu runs)", *high, unit, values.size());
  std::printf("\n");
}

// The reference classifier, loaded from the object the build put beside this program.
mp::Result<mp::EbpfObject> load_reference() {
  auto image = mp::read_file_bytes(MP_FIVE_LOOKUPS_OBJECT);
  if (!image) return std::unexpected(image.error());
  return mp::EbpfObject::open_and_load(std::as_bytes(std::span(image->data(), image->size())),
                                       "five_lookups");
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_classifier_cost needs root to load eBPF\n");
    return 1;
  }
  auto object = mp::EbpfObject::open_and_load();
  auto reference = load_reference();
  const int empty_fd = load_empty_classifier();
  if (!object || !reference || empty_fd < 0) {
    std::fprintf(stderr, "cannot load the classifiers\n");
    return 1;
  }
  auto flags = object->map<std::uint32_t, std::uint8_t>(mp::kModFlagsMap);
  auto subnets = object->map<std::uint32_t, mp::Ipv4SubnetEntry>(mp::kIpv4NetMap);
  auto subnets6 = object->map<std::uint32_t, mp::Ipv6SubnetEntry>(mp::kIpv6NetMap);
  auto limits = object->map<mp::MacAddress, mp::RateLimitEntry>(mp::kRateLimitMap);
  auto quotas = object->map<mp::MacAddress, mp::QuotaThresholds>(mp::kQuotaLimitMap);
  auto ring_fd = object->ring_buffer_fd(mp::kDnsDataMap);
  auto ingress = object->program_fd(mp::kIngressProgram);
  auto egress = object->program_fd(mp::kEgressProgram);
  auto reference_fd = reference->program_fd("five_lookups");
  auto clock_reference_fd = reference->program_fd("five_lookups_and_clock");
  if (!flags || !subnets || !subnets6 || !limits || !quotas || !ring_fd || !ingress || !egress ||
      !reference_fd || !clock_reference_fd) {
    std::fprintf(stderr, "the object lacks a map or program\n");
    return 1;
  }
  // Both modules on, one LAN per family, and a limit high enough never to drop in a burst.
  bool seeded = flags->update(WEMB_MODULE_TRAFFIC, 1).has_value() &&
                flags->update(WEMB_MODULE_DNS, 1).has_value();
  mp::Ipv4SubnetEntry lan{{192, 168, 1, 1}, {255, 255, 255, 0}, 1, {}};
  mp::Ipv6SubnetEntry lan6{{0xfd, 0x00, 0x00, 0x01}, 64, 1, {}};
  seeded = seeded && subnets->update(0, lan).has_value() && subnets6->update(0, lan6).has_value() &&
           limits->update(kHost, mp::RateLimitEntry{125'000'000'000, 125'000'000'000}).has_value();
  const mp::RateLimitEntry high_limit{125'000'000'000, 125'000'000'000};
  const mp::QuotaThresholds far_quota{{mp::kNoThreshold, 1'000'000'000'000'000, mp::kNoThreshold,
                                       mp::kNoThreshold, mp::kNoThreshold, mp::kNoThreshold}};
  seeded = seeded && limits->update(kQuotaHost, high_limit).has_value() &&
           quotas->update(kQuotaHost, far_quota).has_value();
  // The reference's maps as the data plane's are once the hosts have sent: a limit, a bucket and
  // counters, quota thresholds for the quota host only, and no block flag.
  auto ref_limits = reference->map<mp::MacAddress, mp::RateLimitEntry>("REF_RATE_LIMIT");
  auto ref_buckets = reference->map<mp::MacAddress, mp::TokenBucketState>("REF_BUCKETS");
  auto ref_traffic = reference->map<mp::MacAddress, mp::TrafficCounters>("REF_TRAFFIC");
  auto ref_quotas = reference->map<mp::MacAddress, mp::QuotaThresholds>("REF_QUOTA_LIM");
  seeded = seeded && ref_limits && ref_buckets && ref_traffic && ref_quotas &&
           ref_quotas->update(kQuotaHost, far_quota);
  for (const auto& host : {kHost, kQuotaHost}) {
    seeded = seeded && ref_limits->update(host, high_limit) &&
             ref_buckets->update(host, mp::TokenBucketState{}) &&
             ref_traffic->update(host, mp::TrafficCounters{});
  }
  if (!seeded) {
    std::fprintf(stderr, "cannot seed the maps\n");
    return 1;
  }

  const auto wan_udp = Frame()
                           .eth(kHost, kRouter)
                           .ipv4("192.168.1.10", "8.8.8.8")
                           .udp(40000, 443)
                           .payload(1200)
                           .bytes();
  const auto wan_tcp = Frame()
                           .eth(kHost, kRouter)
                           .ipv4("192.168.1.10", "8.8.8.8")
                           .tcp(40000, 443)
                           .payload(1200)
                           .bytes();
  const auto wan_udp6 = Frame()
                            .eth(kHost, kRouter)
                            .ipv6("fd00:1::10", "2001:db8::1")
                            .udp(40000, 443)
                            .payload(1200)
                            .bytes();
  const std::vector<Scenario> scenarios = {
      {"reference_five_lookups", Program::reference, wan_udp},
      {"wan_ipv4_upload_limited", Program::ingress, wan_udp, false, true, true},
      {"wan_ipv4_upload_limited_quota", Program::ingress,
       Frame()
           .eth(kQuotaHost, kRouter)
           .ipv4("192.168.1.12", "8.8.8.8")
           .udp(40000, 443)
           .payload(1200)
           .bytes(),
       false, true, false},
      {"wan_ipv4_download_limited", Program::egress,
       Frame()
           .eth(kRouter, kHost)
           .ipv4("8.8.8.8", "192.168.1.10")
           .udp(443, 40000)
           .payload(1200)
           .bytes()},
      {"wan_ipv4_tcp_upload", Program::ingress, wan_tcp, false, false, true},
      {"lan_ipv4", Program::ingress,
       Frame()
           .eth(kHost, kPeer)
           .ipv4("192.168.1.10", "192.168.1.20")
           .udp(40000, 8080)
           .payload(1200)
           .bytes()},
      {"ipv6_upload", Program::ingress, wan_udp6, false, false, true},
      {"dns_query_captured", Program::ingress,
       Frame().eth(kHost, kRouter).ipv4("192.168.1.10", "9.9.9.9").udp(40000, 53).dns().bytes(),
       true},
  };
  // Drained between bursts; the items themselves are not looked at here.
  auto ring = mp::EbpfRingBuffer::open(*ring_fd, [](std::span<const std::uint8_t>) {});
  if (!ring) {
    std::fprintf(stderr, "cannot open the DNS ring\n");
    return 1;
  }
  std::map<std::string, Figures> figures;
  const Setup setup{empty_fd, *reference_fd, *clock_reference_fd, &*flags, &*ring, &figures};
  for (const auto& s : scenarios) {
    const int fd = s.program == Program::ingress  ? *ingress
                   : s.program == Program::egress ? *egress
                                                  : *reference_fd;
    benchmark::RegisterBenchmark(s.name.c_str(), measure, fd, setup, s)
        ->UseManualTime()
        ->Iterations(50)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, f] : figures) {
    print_range(name + " / five-lookup reference", f.reference_ratio, "x");
    print_range(name + " / five lookups and a clock read", f.clock_reference_ratio, "x");
    print_range("DNS switch on, " + name + ", added", f.dns_added_ns, " ns");
  }
  close(empty_fd);
  return 0;
}

// Per-packet cost of the two classifiers on representative frames, against an empty classifier
// (return "no verdict") loaded in the same run. The kernel times each BPF_PROG_TEST_RUN burst
// itself; the figure is its average per run. Needs root.
//
//   build/bench/bench_classifier_cost [--benchmark_repetitions=5]

#include <linux/bpf.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <bpf/bpf.h>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/ebpf_object.hpp"
#include "ebpf/ring_buffer.hpp"
#include "support/frame_builder.hpp"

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

struct Scenario {
  std::string name;
  bool ingress;
  std::vector<std::uint8_t> frame;
  bool captured = false;
};

void measure(benchmark::State& state, int fd, int empty_fd, const std::vector<std::uint8_t>& frame,
             mp::EbpfRingBuffer* ring) {
  const std::uint32_t burst = ring != nullptr ? kCaptureBurst : kBurst;
  double total = 0, empty_total = 0;
  for (auto _ : state) {
    const double cost = ns_per_packet(fd, frame, burst);
    const double empty = ns_per_packet(empty_fd, frame, burst);
    if (cost < 0 || empty < 0 || (ring != nullptr && !ring->consume())) {
      state.SkipWithError("test run failed");
      return;
    }
    total += cost;
    empty_total += empty;
    state.SetIterationTime(cost * 1e-9);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ns_per_packet"] = total / runs;
  state.counters["empty_ns"] = empty_total / runs;
  state.counters["ratio"] = empty_total > 0 ? total / empty_total : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_classifier_cost needs root to load eBPF\n");
    return 1;
  }
  auto object = mp::EbpfObject::open_and_load();
  const int empty_fd = load_empty_classifier();
  if (!object || empty_fd < 0) {
    std::fprintf(stderr, "cannot load the classifiers\n");
    return 1;
  }
  auto flags = object->map<std::uint32_t, std::uint8_t>(mp::kModFlagsMap);
  auto subnets = object->map<std::uint32_t, mp::Ipv4SubnetEntry>(mp::kIpv4NetMap);
  auto subnets6 = object->map<std::uint32_t, mp::Ipv6SubnetEntry>(mp::kIpv6NetMap);
  auto limits = object->map<mp::MacAddress, mp::RateLimitEntry>(mp::kRateLimitMap);
  auto ring_fd = object->ring_buffer_fd(mp::kDnsDataMap);
  auto ingress = object->program_fd(mp::kIngressProgram);
  auto egress = object->program_fd(mp::kEgressProgram);
  if (!flags || !subnets || !subnets6 || !limits || !ring_fd || !ingress || !egress) {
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
  if (!seeded) {
    std::fprintf(stderr, "cannot seed the maps\n");
    return 1;
  }

  const std::vector<Scenario> scenarios = {
      {"wan_ipv4_upload_limited", true,
       Frame()
           .eth(kHost, kRouter)
           .ipv4("192.168.1.10", "8.8.8.8")
           .udp(40000, 443)
           .payload(1200)
           .bytes()},
      {"wan_ipv4_download_limited", false,
       Frame()
           .eth(kRouter, kHost)
           .ipv4("8.8.8.8", "192.168.1.10")
           .udp(443, 40000)
           .payload(1200)
           .bytes()},
      {"lan_ipv4", true,
       Frame()
           .eth(kHost, kPeer)
           .ipv4("192.168.1.10", "192.168.1.20")
           .udp(40000, 8080)
           .payload(1200)
           .bytes()},
      {"ipv6_upload", true,
       Frame()
           .eth(kHost, kRouter)
           .ipv6("fd00:1::10", "2001:db8::1")
           .udp(40000, 443)
           .payload(1200)
           .bytes()},
      {"dns_query_captured", true,
       Frame().eth(kHost, kRouter).ipv4("192.168.1.10", "9.9.9.9").udp(40000, 53).dns().bytes(),
       true},
  };
  // Drained between bursts; the items themselves are not looked at here.
  auto ring = mp::EbpfRingBuffer::open(*ring_fd, [](std::span<const std::uint8_t>) {});
  if (!ring) {
    std::fprintf(stderr, "cannot open the DNS ring\n");
    return 1;
  }
  for (const auto& s : scenarios) {
    const int fd = s.ingress ? *ingress : *egress;
    benchmark::RegisterBenchmark(s.name.c_str(), measure, fd, empty_fd, s.frame,
                                 s.captured ? &*ring : nullptr)
        ->UseManualTime()
        ->Iterations(50)
        ->Unit(benchmark::kNanosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(empty_fd);
  return 0;
}

// Messages decoded per second on one core, beside the floor of merely copying a ring item.
// The Handle benchmarks are the whole per-item path of the drain: size checks, header
// stripping, decoding, the record with its texts, matching and the append to the capped store
// (debug logging off, as on a router); the Decode ones the wire-format decode alone. Each shows
// "x_floor": its time per message over the time to copy one ring item, both measured in this
// run. Run by hand:
//
//   build/bench/bench_dns_decode_bench [--benchmark_repetitions=5]

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/dns/dns_message.hpp"
#include "modules/dns/ring_item.hpp"
#include "support/dns_message_builder.hpp"
#include "support/frame_builder.hpp"
#include "utils/log.hpp"

namespace {

using namespace mp::test;

const mp::MacAddress kClient = mac(0x20);
const mp::MacAddress kServer = mac(0x01);

// A ring item as the kernel writes it: header, frame, the rest of the 1500 bytes unused.
std::vector<std::uint8_t> ring_item(const Bytes& frame, std::uint64_t timestamp) {
  std::vector<std::uint8_t> item(sizeof(mp::DnsCaptureRecord), 0);
  mp::PacketHeader header{};
  header.timestamp = timestamp;
  header.packet_len = static_cast<std::uint32_t>(frame.size());
  header.captured_len = static_cast<std::uint32_t>(frame.size());
  std::memcpy(item.data(), &header, sizeof header);
  std::memcpy(item.data() + sizeof header, frame.data(), frame.size());
  return item;
}

Bytes typical_query(std::uint16_t id) {
  return DnsMessageBuilder().id(id).question("www.example.com", kDnsA).edns().bytes();
}

// A CNAME and three addresses, names compressed as servers send them.
Bytes typical_response(std::uint16_t id) {
  const Bytes www = {0xC0, 12};
  // The CNAME's data, "cdn.example.net": after the header, the question and the CNAME's
  // owner pointer and fixed fields.
  const auto at = static_cast<std::uint8_t>(12 + dns_name("www.example.com").size() + 4 + 12);
  const Bytes target = {0xC0, at};
  auto builder = DnsMessageBuilder().id(id).response().question("www.example.com", kDnsA);
  builder.answer(www, kDnsCname, name_rdata("cdn.example.net"));
  for (int i = 1; i <= 3; ++i) {
    builder.answer(target, kDnsA, a_rdata("192.0.2." + std::to_string(i)));
  }
  return builder.edns().bytes();
}

Bytes frame_of(const Bytes& message, bool query) {
  Frame frame;
  if (query) {
    frame.eth(kClient, kServer).ipv4("192.168.1.20", "192.168.1.1").udp(50000, 53);
  } else {
    frame.eth(kServer, kClient).ipv4("192.168.1.1", "192.168.1.20").udp(53, 50000);
  }
  return frame.raw(message).bytes();
}

mp::DnsCaptureContext make_context() {
  mp::DnsCaptureContext context;
  context.store = std::make_shared<mp::DnsQueryStore>();
  context.hostname_bindings = std::make_shared<mp::HostnameBindings>();
  context.max_records = 10000;
  // One LAN device, in a table that never expires: built at the first lookup, on the spot.
  mp::DnsDeviceDirectory::Sources sources;
  sources.ipv4 = [] { return mp::IpMacMap{{{192, 168, 1, 20}, kClient}}; };
  sources.ipv6 = [] { return mp::Ipv6NeighborMap{}; };
  sources.now = [] { return std::chrono::steady_clock::time_point{}; };
  context.devices = std::make_shared<mp::DnsDeviceDirectory>(
      std::move(sources), [](std::function<void()> work) { work(); });
  return context;
}

void quiet() {
  mp::logging::install(spdlog::level::info);
}

// The floor, in nanoseconds: copying one ring item out of the ring, timed once per run.
double copy_floor_ns() {
  static const double floor = [] {
    const auto item = ring_item(frame_of(typical_query(1), true), 1);
    std::vector<std::uint8_t> copy(item.size());
    constexpr int kCopies = 2'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCopies; ++i) {
      std::memcpy(copy.data(), item.data(), item.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / kCopies;
  }();
  return floor;
}

// Runs `body` (which handles `messages` messages) for the benchmark, and reports the time per
// message as a multiple of the floor.
template <typename Body>
void per_message(benchmark::State& state, int messages, Body body) {
  const double floor = copy_floor_ns();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double count = static_cast<double>(state.iterations()) * messages;
  state.SetItemsProcessed(static_cast<std::int64_t>(count));
  state.counters["x_floor"] = count > 0 ? spent.count() / count / floor : 0;
}

// The floor: copying one ring item out of the ring.
void BM_CopyRingItem(benchmark::State& state) {
  const auto item = ring_item(frame_of(typical_query(1), true), 1);
  std::vector<std::uint8_t> copy(item.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), item.data(), item.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyRingItem);

void BM_HandleQuery(benchmark::State& state) {
  quiet();
  auto context = make_context();
  const auto item = ring_item(frame_of(typical_query(1), true), 1);
  per_message(state, 1, [&] { mp::handle_dns_ring_item(item, context); });
}
BENCHMARK(BM_HandleQuery);

// A query and the response with 4 answers that matches it: two messages per iteration. The
// pairs carry distinct IDs; a response always finds its query as the newest stored record
// with its ID, so matching costs what it costs on a router with answered queries.
void BM_HandleExchange(benchmark::State& state) {
  quiet();
  auto context = make_context();
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> pairs;
  for (std::uint16_t id = 0; id < 256; ++id) {
    const std::uint64_t at = 1'000'000'000ull + id * 3'000'000ull;
    pairs.emplace_back(ring_item(frame_of(typical_query(id), true), at),
                       ring_item(frame_of(typical_response(id), false), at + 2'000'000));
  }
  std::size_t next = 0;
  per_message(state, 2, [&] {
    const auto& [query, response] = pairs[next];
    next = (next + 1) % pairs.size();
    mp::handle_dns_ring_item(query, context);
    mp::handle_dns_ring_item(response, context);
  });
}
BENCHMARK(BM_HandleExchange);

// The wire-format decode alone, without the record and the store.
void BM_DecodeQuery(benchmark::State& state) {
  const auto message = typical_query(1);
  per_message(state, 1, [&] { benchmark::DoNotOptimize(mp::decode_dns_message(message)); });
}
BENCHMARK(BM_DecodeQuery);

void BM_DecodeResponseWith4Answers(benchmark::State& state) {
  const auto message = typical_response(1);
  per_message(state, 1, [&] { benchmark::DoNotOptimize(mp::decode_dns_message(message)); });
}
BENCHMARK(BM_DecodeResponseWith4Answers);

// A typical query and a typical response: the messages a router decodes, one of each.
void BM_DecodeQueryAndResponse(benchmark::State& state) {
  const auto query = typical_query(1);
  const auto response = typical_response(1);
  per_message(state, 2, [&] {
    benchmark::DoNotOptimize(mp::decode_dns_message(query));
    benchmark::DoNotOptimize(mp::decode_dns_message(response));
  });
}
BENCHMARK(BM_DecodeQueryAndResponse);

}  // namespace

BENCHMARK_MAIN();

// Cost of one connection cycle by table size (10,000 and 100,000 entries):
//  - Captured: a listing in the tool's own text form, built in memory, counted by the cycle's
//    counting step (tokens, state, source, per-device attribution). Beside it, the floor of
//    touching the same bytes once (finding the line ends).
//  - Real (root only): the same number of entries inserted into this machine's connection
//    table over ctnetlink, then `conntrack -L` alone (the floor) and the whole cycle (listing,
//    counting, store swap) as the daemon runs it. The entries use 198.18.0.0/15 (the
//    benchmarking range) and are removed at the end.

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/connection/connection_cycle.hpp"
#include "modules/connection/conntrack_command.hpp"
#include "support/manual_clock.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace {

// Entry i belongs to device i % 250, so each device holds 40 entries at 10,000 and 400 at 100,000.
constexpr int kDevices = 250;
const mp::Ipv4Address kIface{198, 18, 0, 1};
const mp::Ipv4Address kMask{255, 254, 0, 0};

// Entry i: a LAN source among kDevices, a WAN peer, a state from a router's usual mix.
struct EntryShape {
  bool tcp;
  const char* state;  // tcp only
  // The kernel's number for the state named in `state`; the captured listing uses the text, the
  // inserted entry the number.
  std::uint8_t tcp_state_number;
};
// Entry i takes kMix[i % 8]: six TCP shapes and two UDP, so three quarters of the entries are TCP
// and three eighths ESTABLISHED.
const EntryShape kMix[] = {
    {true, "ESTABLISHED", 3}, {true, "ESTABLISHED", 3}, {true, "ESTABLISHED", 3},
    {true, "TIME_WAIT", 7},   {true, "SYN_SENT", 1},    {true, "CLOSE_WAIT", 5},
    {false, "", 0},           {false, "", 0},
};

mp::Ipv4Address source_of(int i) {
  const int device = i % kDevices;
  return {198, 18, 1, static_cast<std::uint8_t>(device + 2)};
}
// Both casts keep only the low byte: i = 100,000 gives 100,000 >> 8 = 390, kept as 134, and
// 100,000 & 255 = 160, so peers repeat from i = 65,536 on and a tuple stays distinct through its
// source and port.
mp::Ipv4Address peer_of(int i) {
  return {198, 19, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
}
// Ports run 10,000 to 59,999 and start over at i = 50,000.
std::uint16_t sport_of(int i) {
  return static_cast<std::uint16_t>(10000 + i % 50000);
}

// Maps each device's address to 02:00:00:00:00:d, so every entry's source resolves to a device.
mp::IpMacMap lan_map() {
  mp::IpMacMap map;
  for (int d = 0; d < kDevices; ++d) {
    map[source_of(d)] = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(d)};
  }
  return map;
}

// Each entry's reply tuple swaps the original's addresses and ports, and every line ends in '\n',
// which the floor counts.
std::string captured_listing(int entries) {
  std::string out;
  for (int i = 0; i < entries; ++i) {
    const auto& shape = kMix[i % std::size(kMix)];
    const auto src = mp::format_ipv4(source_of(i));
    const auto dst = mp::format_ipv4(peer_of(i));
    if (shape.tcp) {
      out += fmt::format(
          "tcp      6 431999 {} src={} dst={} sport={} dport=443 src={} dst={} sport=443 "
          "dport={} [ASSURED] mark=0 use=1\n",
          shape.state, src, dst, sport_of(i), dst, src, sport_of(i));
    } else {
      out += fmt::format(
          "udp      17 29 src={} dst={} sport={} dport=53 [UNREPLIED] src={} dst={} sport=53 "
          "dport={} mark=0 use=1\n",
          src, dst, sport_of(i), dst, src, sport_of(i));
    }
  }
  return out;
}

// memchr finds each newline; ++p steps past it, and the loop ends when memchr finds none in the
// bytes left.
void BM_CapturedFloorLineEnds(benchmark::State& state) {
  const auto listing = captured_listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const char* p = listing.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', listing.data() + listing.size() - p)));
         ++p) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing.size()));
}

// The listing and map are built before the loop, so only count_connections is timed, over the same
// bytes as the floor.
void BM_CapturedCount(benchmark::State& state) {
  const auto listing = captured_listing(static_cast<int>(state.range(0)));
  const auto map = lan_map();
  for (auto _ : state) {
    auto stats = mp::count_connections(listing, map, kIface, kMask, 1);
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing.size()));
}

// ctnetlink: one request per entry, each acknowledged.
class CtNetlink {
 public:
  // A failed socket leaves fd_ negative; ok() reports that and the destructor skips the close.
  CtNetlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {}
  ~CtNetlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Builds one message in buffer_ (header, nfgenmsg, original and reply tuples, and for a create a
  // 600 s timeout plus the TCP state nested twice), sends it and waits for its acknowledgement; it
  // returns true only when the acknowledgement carries error 0. NLM_F_EXCL makes creating an entry
  // already present fail.
  bool entry(int i, bool create) {
    const auto& shape = kMix[i % std::size(kMix)];
    buffer_.assign(sizeof(nlmsghdr) + sizeof(nfgenmsg), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer_.data());
    // The subsystem goes in the high byte of the type, the message in the low byte.
    header->nlmsg_type =
        (NFNL_SUBSYS_CTNETLINK << 8) | (create ? IPCTNL_MSG_CT_NEW : IPCTNL_MSG_CT_DELETE);
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (create ? NLM_F_CREATE | NLM_F_EXCL : 0);
    header->nlmsg_seq = static_cast<std::uint32_t>(i + 1);
    auto* gen = reinterpret_cast<nfgenmsg*>(buffer_.data() + sizeof(nlmsghdr));
    gen->nfgen_family = AF_INET;
    gen->version = NFNETLINK_V0;
    const std::uint8_t protocol = shape.tcp ? IPPROTO_TCP : IPPROTO_UDP;
    const std::uint16_t remote_port = shape.tcp ? 443 : 53;
    tuple(CTA_TUPLE_ORIG, source_of(i), peer_of(i), protocol, sport_of(i), remote_port);
    tuple(CTA_TUPLE_REPLY, peer_of(i), source_of(i), protocol, remote_port, sport_of(i));
    if (create) {
      put_u32(CTA_TIMEOUT, htonl(600));
      if (shape.tcp) {
        const auto info = begin(CTA_PROTOINFO);
        const auto tcp = begin(CTA_PROTOINFO_TCP);
        put(CTA_PROTOINFO_TCP_STATE, &shape.tcp_state_number, 1);
        end(tcp);
        end(info);
      }
    }
    // The length is written last, once every attribute has been appended; buffer_ may have
    // reallocated, so the header is looked up again.
    reinterpret_cast<nlmsghdr*>(buffer_.data())->nlmsg_len =
        static_cast<std::uint32_t>(buffer_.size());
    if (::send(fd_, buffer_.data(), buffer_.size(), 0) < 0) return false;
    char reply[4096];
    const ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
    // A reply too short to hold an nlmsgerr counts as a failure rather than being read.
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr))) return false;
    const auto* error = reinterpret_cast<const nlmsgerr*>(reply + sizeof(nlmsghdr));
    return error->error == 0;
  }

 private:
  // Writes an empty nested header and returns its offset; end() then sets its length to cover
  // everything appended since, so inner nests must end before outer ones.
  std::size_t begin(std::uint16_t type) {
    const std::size_t at = buffer_.size();
    put(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
  }
  void end(std::size_t at) {
    auto* attr = reinterpret_cast<nlattr*>(buffer_.data() + at);
    attr->nla_len = static_cast<std::uint16_t>(buffer_.size() - at);
  }
  // nla_len counts header and payload unpadded while the buffer grows by the aligned size with
  // zeroed padding: a 1-byte protocol number has nla_len 5 and takes 8 bytes.
  void put(std::uint16_t type, const void* data, std::size_t size) {
    nlattr attr{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
    const std::size_t at = buffer_.size();
    buffer_.resize(at + NLA_ALIGN(NLA_HDRLEN + size), 0);
    std::memcpy(buffer_.data() + at, &attr, sizeof attr);
    if (size > 0) std::memcpy(buffer_.data() + at + NLA_HDRLEN, data, size);
  }
  void put_u32(std::uint16_t type, std::uint32_t value) { put(type, &value, sizeof value); }
  void put_u16(std::uint16_t type, std::uint16_t value) { put(type, &value, sizeof value); }
  void tuple(std::uint16_t which, const mp::Ipv4Address& src, const mp::Ipv4Address& dst,
             std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport) {
    const auto outer = begin(which);
    const auto ip = begin(CTA_TUPLE_IP);
    put(CTA_IP_V4_SRC, src.data(), 4);
    put(CTA_IP_V4_DST, dst.data(), 4);
    end(ip);
    const auto proto = begin(CTA_TUPLE_PROTO);
    put(CTA_PROTO_NUM, &protocol, 1);
    put_u16(CTA_PROTO_SRC_PORT, htons(sport));
    put_u16(CTA_PROTO_DST_PORT, htons(dport));
    end(proto);
    end(outer);
  }

  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// The machine's table holds `entries` of ours for the life of the object.
class RealTable {
 public:
  // Inserts entries 0, 1, … in order and stops at the first failure; inserted_ then counts exactly
  // the entries this object made, and the destructor deletes those.
  explicit RealTable(int entries) : entries_(entries) {
    if (!netlink_.ok()) return;
    for (int i = 0; i < entries_; ++i) {
      if (!netlink_.entry(i, true)) return;
      inserted_ = i + 1;
    }
  }
  ~RealTable() {
    for (int i = 0; i < inserted_; ++i) netlink_.entry(i, false);
  }
  // False when the socket failed or any insert was refused, including one for a tuple already in
  // the table.
  bool complete() const { return inserted_ == entries_; }

 private:
  CtNetlink netlink_;
  int entries_;
  int inserted_ = 0;
};

// Only the listing command is timed here; its output is neither counted nor stored.
void BM_RealListFloor(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root to fill the connection table");
  RealTable table(static_cast<int>(state.range(0)));
  if (!table.complete()) return state.SkipWithError("could not insert the entries");
  mp::RunningCommands running;
  for (auto _ : state) {
    auto listing = mp::run_conntrack_list(running, std::chrono::seconds(60));
    if (!listing) return state.SkipWithError(listing.error().message().c_str());
    benchmark::DoNotOptimize(listing);
  }
}

// The cycle runs through ConnectionCycleIo: the listing comes from the real command, the device
// map is the fixed lan_map, and the clock is a manual one.
void BM_RealCycle(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root to fill the connection table");
  RealTable table(static_cast<int>(state.range(0)));
  if (!table.complete()) return state.SkipWithError("could not insert the entries");
  mp::ConnectionContext context{std::make_shared<mp::ConnectionStatsStore>(), nullptr, kIface,
                                kMask};
  const auto map = lan_map();
  mp::RunningCommands running;
  mp::ConnectionCycleIo io{
      [&running] { return mp::run_conntrack_list(running, std::chrono::seconds(60)); },
      [&map] { return map; }, std::make_shared<mp::test::ManualClock>(1)};
  for (auto _ : state) {
    if (auto done = mp::update_connection_stats(context, io); !done) {
      return state.SkipWithError(done.error().message().c_str());
    }
  }
  // The number of devices the store ended with after the last cycle.
  state.counters["devices"] = static_cast<double>(context.connection_stats->copy().devices.size());
}

}  // namespace

BENCHMARK(BM_CapturedFloorLineEnds)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapturedCount)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealListFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealCycle)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Per-line debug output would measure the logger, not the cycle.
  mp::logging::install(spdlog::level::info);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

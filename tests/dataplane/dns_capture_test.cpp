/*
 * Checks the DNS capture path of the loaded classifiers: which frames land in the DNS ring, what
 * each record holds, how a full ring loses frames, when the kernel wakes a reader, and how capture
 * combines with the traffic module and quota blocking. Table tests reset one shared `Dataplane`
 * per case, set the module switches, run one frame and drain the ring, so each case sees only its
 * own items. Frames come from the `Frame` builder through the helpers `udp4`, `tcp4` and
 * `ipv6_with`.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

// DNS header flags: 0x0100 sets only recursion desired, and 0x8180 adds the response and recursion
// available bits. Opcode sits in bits 11 to 14 and rcode in the low four bits, so the table writes
// `5 << 11` for opcode 5 and `kResponse | 5` for rcode 5.
constexpr std::uint16_t kQuery = 0x0100;
constexpr std::uint16_t kResponse = 0x8180;

// Fields other than the three counts keep `DnsHeader`'s defaults, including its question, which is
// why the bare case clears it.
DnsHeader header(std::uint16_t flags, std::uint16_t questions = 1, std::uint16_t answers = 0) {
  DnsHeader h;
  h.flags = flags;
  h.questions = questions;
  h.answers = answers;
  return h;
}

// `ihl` counts 32-bit words, so 5 gives a 20-byte IPv4 header, 6 gives 24 bytes with UDP at 14 +
// 24 = 38, and 15 gives 60 bytes.
Frame udp4(std::uint16_t src_port = 40000, std::uint16_t dst_port = 53, std::uint8_t ihl = 5) {
  Frame f;
  f.eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp, ihl).udp(src_port, dst_port);
  return f;
}

Frame tcp4(std::uint16_t dst_port = 53) {
  Frame f;
  f.eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp).tcp(40000, dst_port);
  return f;
}

// Each listed kind is chained as an extension header before the UDP header to port 53; kinds 0,
// 43, 60 and 44 are hop-by-hop, routing, destination options and fragment.
Frame ipv6_with(std::vector<std::uint8_t> extensions) {
  Frame f;
  f.eth(kHostA, kRouter).ipv6(kHostAIp6, kInternetIp6);
  for (std::uint8_t kind : extensions) f.ipv6_extension(kind, 1);
  f.udp(40000, 53);
  return f;
}

struct DnsCase {
  std::string name;
  std::vector<std::uint8_t> frame;
  bool captured;
  Hook hook = Hook::kIngress;
};

// Checks one ring item against the frame it should hold.
void expect_record(const std::vector<std::uint8_t>& item, const std::vector<std::uint8_t>& frame,
                   std::uint32_t direction, std::uint64_t before, std::uint64_t after) {
  ASSERT_EQ(item.size(), sizeof(DnsCaptureRecord));
  DnsCaptureRecord record;
  std::memcpy(&record, item.data(), sizeof record);
  // A record keeps at most WEMB_DNS_CAPTURE_BYTES of the frame, while `packet_len` always reports
  // the full length; a 3071-byte response has `packet_len` 3071 and `captured_len` equal to the
  // cap.
  const std::uint32_t expected_captured =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(frame.size()), WEMB_DNS_CAPTURE_BYTES);
  EXPECT_EQ(record.header.packet_len, frame.size());
  EXPECT_EQ(record.header.captured_len, expected_captured);
  EXPECT_EQ(record.header.ifindex, 0u);
  EXPECT_EQ(record.header.direction, direction);
  // The timestamp must fall between clock readings taken just before and after the run, on the
  // same monotonic clock.
  EXPECT_GE(record.header.timestamp, before);
  EXPECT_LE(record.header.timestamp, after);
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + expected_captured, record.data));
}

TEST(DnsCapture, AcceptsDnsShapedFramesAndRefusesTheRest) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  // With the question removed, the DNS payload is only the 12-byte header. Cutting at 14 + 20 + 8
  // + 11 keeps Ethernet, IPv4 and UDP but only 11 header bytes.
  DnsHeader bare = header(kQuery);
  bare.question.clear();
  // The boundaries tested: 100 questions pass and 101 fail, 500 answers pass and 501 fail, opcode
  // 5 passes and 6 fails, and rcodes 5, 9 and 10 pass while 6, 8, 11 and 15 fail. IPv6 passes
  // after three extension headers but not four. The 1600-byte case pads the 71 bytes of headers
  // and DNS up to 1600, and the 60-byte case cuts a 74-byte frame.
  const std::vector<DnsCase> cases = {
      {"IPv4 UDP query to port 53", udp4().dns().bytes(), true},
      {"IPv4 UDP response from 53 to 5353", udp4(53, 5353).dns(header(kResponse, 1, 1)).bytes(),
       true},
      {"UDP between 5353 and 5353", udp4(5353, 5353).dns().bytes(), false},
      {"bare 12-byte header", udp4().dns(bare).bytes(), true},
      {"11 bytes of header", cut(udp4().dns(bare).bytes(), 14 + 20 + 8 + 11), false},
      {"IHL 6 moves UDP to offset 38", udp4(40000, 53, 6).dns().bytes(), true},
      {"IHL 4 is not IPv4 DNS", udp4(40000, 53, 4).dns().bytes(), false},
      {"IHL 15 (60-byte header)", udp4(40000, 53, 15).dns().bytes(), true},
      {"opcode 5 accepted", udp4().dns(header(5 << 11)).bytes(), true},
      {"opcode 6 refused", udp4().dns(header(6 << 11)).bytes(), false},
      {"rcode 5 accepted", udp4().dns(header(kResponse | 5, 1, 0)).bytes(), true},
      {"rcode 6 refused", udp4().dns(header(kResponse | 6)).bytes(), false},
      {"rcode 8 refused", udp4().dns(header(kResponse | 8)).bytes(), false},
      {"rcode 9 accepted", udp4().dns(header(kResponse | 9)).bytes(), true},
      {"rcode 10 accepted", udp4().dns(header(kResponse | 10)).bytes(), true},
      {"rcode 11 refused", udp4().dns(header(kResponse | 11)).bytes(), false},
      {"rcode 15 refused", udp4().dns(header(kResponse | 15)).bytes(), false},
      {"no question but one answer", udp4().dns(header(kResponse, 0, 1)).bytes(), true},
      {"no question and no answer", udp4().dns(header(kQuery, 0, 0)).bytes(), false},
      {"100 questions", udp4().dns(header(kQuery, 100)).bytes(), true},
      {"101 questions", udp4().dns(header(kQuery, 101)).bytes(), false},
      {"500 answers", udp4().dns(header(kResponse, 1, 500)).bytes(), true},
      {"501 answers", udp4().dns(header(kResponse, 1, 501)).bytes(), false},
      {"TCP query with its length prefix", tcp4().dns().bytes(), true},
      {"TCP from port 53",
       Frame()
           .eth(kRouter, kHostA)
           .ipv4(kInternetIp, kHostAIp)
           .tcp(53, 40000)
           .dns(header(kResponse, 1, 1))
           .bytes(),
       true},
      {"TCP with options (data offset 8)",
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp).tcp(40000, 53, 8).dns().bytes(),
       true},
      {"TCP data offset below 5",
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp).tcp(40000, 53, 4).dns().bytes(),
       false},
      {"bare TCP SYN to port 53", tcp4().bytes(), false},
      {"TCP with 13 payload bytes", tcp4().payload(13).bytes(), false},
      {"TCP to port 80", tcp4(80).dns().bytes(), false},
      {"IPv6 UDP query", ipv6_with({}).dns().bytes(), true},
      {"IPv6 after hop-by-hop, routing and destination options",
       ipv6_with({0, 43, 60}).dns().bytes(), true},
      {"IPv6 after a fragment header", ipv6_with({44}).dns().bytes(), true},
      {"IPv6 after four extension headers", ipv6_with({0, 43, 60, 60}).dns().bytes(), false},
      {"IPv6 with an unknown next header",
       Frame().eth(kHostA, kRouter).ipv6(kHostAIp6, kInternetIp6).payload(40).bytes(), false},
      {"IPv6 extension running past the frame", cut(ipv6_with({0}).dns().bytes(), 14 + 40 + 12),
       false},
      {"ARP", Frame().eth(kHostA, mac(0xff), kEtherArp).payload(28).bytes(), false},
      {"ICMP", Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp).payload(64).bytes(), false},
      {"60-byte frame", cut(udp4().dns(bare).payload(20).bytes(), 60), true},
      {"1600-byte response keeps 1500 bytes",
       udp4(53, 40000).dns(header(kResponse, 1, 1)).payload(1600 - 71).bytes(), true},
      {"3071-byte response keeps 1500 bytes",
       udp4(53, 40000).dns(header(kResponse, 1, 1)).payload(3000).bytes(), true},
      {"query leaving on egress", udp4().dns().bytes(), true, Hook::kEgress},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    // Only DNS capture is on, so no counting or quota logic can change the verdict.
    MP_ASSERT_OK(plane.enable(false, true));
    const std::uint64_t before = monotonic_now_ns();
    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(c.hook, c.frame));
    const std::uint64_t after = monotonic_now_ns();
    EXPECT_EQ(verdict, kNoVerdict) << "the capture never decides the verdict";
    MP_ASSERT_OK_AND_ASSIGN(items, plane.drain_dns());
    // A captured frame yields exactly one ring item, and a refused one yields none.
    ASSERT_EQ(items.size(), c.captured ? 1u : 0u);
    if (c.captured) {
      expect_record(items[0], c.frame,
                    c.hook == Hook::kIngress ? WEMB_DIRECTION_INGRESS : WEMB_DIRECTION_EGRESS,
                    before, after);
    }
  }
}

TEST(DnsCapture, FullRingLosesFramesUntilDrained) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(false, true));
  const auto query = udp4().dns().bytes();

  // Each item takes the record plus the ring's 8-byte item header.
  constexpr std::size_t kFits = WEMB_DNS_RING_BYTES / (sizeof(DnsCaptureRecord) + 8);
  // A single test-run call runs the query `kFits + 30` times back to back. Only `kFits` items fit,
  // so the last 30 are lost instead of overwriting older items.
  MP_ASSERT_OK(plane.run(Hook::kIngress, query, kFits + 30));
  MP_ASSERT_OK_AND_ASSIGN(first, plane.drain_dns());
  EXPECT_EQ(first.size(), kFits);

  // Draining freed the ring, so one more run is captured again.
  MP_ASSERT_OK(plane.run(Hook::kIngress, query));
  MP_ASSERT_OK_AND_ASSIGN(second, plane.drain_dns());
  EXPECT_EQ(second.size(), 1u) << "captures again once drained";
}

// The reader drains on a timer and is woken only from a quarter full on, to drain before the
// ring fills. A wakeup is an event of an edge-triggered epoll on the ring's fd (data merely waiting
// is not one).
TEST(DnsCapture, WakesTheReaderOnlyFromAQuarterFull) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(false, true));
  const auto query = udp4().dns().bytes();

  const int watcher = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(watcher, 0);
  // Closes the epoll fd on every exit from the test, including an ASSERT's early return.
  struct CloseWatcher {
    int fd;
    ~CloseWatcher() { ::close(fd); }
  } close_watcher{watcher};
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLET;
  ASSERT_EQ(::epoll_ctl(watcher, EPOLL_CTL_ADD, plane.dns_ring_fd(), &watch), 0);
  epoll_event woken{};

  // The most records that leave the ring below the wakeup mark.
  constexpr std::size_t kBelowMark = (WEMB_DNS_WAKE_BYTES - 1) / (sizeof(DnsCaptureRecord) + 8);
  // A zero timeout makes `epoll_wait` return at once, so 0 means no wakeup has been signalled yet.
  MP_ASSERT_OK(plane.run(Hook::kIngress, query, 1));
  EXPECT_EQ(::epoll_wait(watcher, &woken, 1, 0), 0) << "the first record wakes nobody";
  // Brings the total to `kBelowMark` records, the most that still stay under WEMB_DNS_WAKE_BYTES.
  MP_ASSERT_OK(plane.run(Hook::kIngress, query, kBelowMark - 1));
  EXPECT_EQ(::epoll_wait(watcher, &woken, 1, 0), 0) << "below the mark nobody is woken";

  // One more record crosses the wakeup mark.
  MP_ASSERT_OK(plane.run(Hook::kIngress, query, 1));
  // The kernel delivers the wakeup from its own work queue: allowed a while, not timed.
  EXPECT_EQ(::epoll_wait(watcher, &woken, 1, 10'000), 1) << "the mark wakes the reader";

  MP_ASSERT_OK_AND_ASSIGN(items, plane.drain_dns());
  // Nothing was drained before, so every record written, `kBelowMark` + 1, is still in the ring.
  EXPECT_EQ(items.size(), kBelowMark + 1);
}

// For each case: the expected verdict, the expected number of ring items, and the expected
// `wan_tx_bytes` for the host, with `blocked` seeding a quota block for it.
struct ModuleCase {
  std::string name;
  bool traffic_on, dns_on;
  bool blocked;
  int verdict;
  std::size_t items;
  std::uint64_t counted;
};

TEST(DnsCapture, FollowsTheModuleSwitchesAndSkipsDroppedFrames) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  const auto query = udp4().dns().bytes();
  // The frame minus its 14-byte Ethernet header, the amount the expected WAN transmit counter
  // grows by.
  const auto ip_length = query.size() - 14;

  // With the traffic module off, a quota block does not drop the query. With it on, the dropped
  // query is neither captured nor counted.
  const std::vector<ModuleCase> cases = {
      {"both modules: counted and captured", true, true, false, kNoVerdict, 1, ip_length},
      {"DNS off: counted, not captured", true, false, false, kNoVerdict, 0, ip_length},
      {"traffic off: captured, not counted, not blocked", false, true, true, kNoVerdict, 1, 0},
      {"a quota-dropped query is not captured", true, true, true, kDrop, 0, 0},
      {"both off: nothing", false, false, false, kNoVerdict, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(c.traffic_on, c.dns_on));
    // `reset` cleared every subnet slot, so the LAN table is installed again in each case.
    MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
    if (c.blocked) MP_ASSERT_OK(plane.quota_blk.update(kHostA, 1));

    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(Hook::kIngress, query));
    EXPECT_EQ(verdict, c.verdict);
    MP_ASSERT_OK_AND_ASSIGN(items, plane.drain_dns());
    EXPECT_EQ(items.size(), c.items);
    MP_ASSERT_OK_AND_ASSIGN(counters, plane.traffic.lookup(kHostA));
    // A host with no counter entry reads as 0 bytes counted.
    EXPECT_EQ(counters ? counters->wan_tx_bytes : 0, c.counted);
  }
}

}  // namespace
}  // namespace mp::test

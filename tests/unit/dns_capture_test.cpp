/*
 * Drives the DNS capture path from raw bytes to stored records. extract_dns_payload finds the DNS
 * message inside an Ethernet frame. process_dns_packet decodes it, summarises it and matches
 * responses to queries in a shared DnsQueryStore. handle_dns_ring_item wraps both for items that
 * carry a PacketHeader in front of the frame. The Capture fixture wires one DnsCaptureContext to a
 * fresh store, hostname table and device directory whose clock is fixed and whose work runs
 * inline, so each lookup is synchronous and repeatable. Log output is read back through LogCapture
 * to check warnings, their wording and their rate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/dns/dns_packet.hpp"
#include "modules/dns/ring_item.hpp"
#include "support/dns_message_builder.hpp"
#include "support/frame_builder.hpp"
#include "support/log_capture.hpp"

namespace mp::test::dns_capture_test {

// Fixed addresses on both ends: kClient is a query's source, and tests that seed the device table
// map it to kClientMac.
const MacAddress kClientMac = mac(0x20);
const MacAddress kServerMac = mac(0x01);
constexpr const char* kClient = "192.168.1.20";
constexpr const char* kServer = "192.168.1.1";

// A plain A query for example.com; the tests that need distinct or mismatched IDs pass their own.
Bytes query_message(std::uint16_t id = 0x1A2B) {
  return DnsMessageBuilder().id(id).question("example.com", kDnsA).bytes();
}

// The matching response with the same default ID and question and two A answers, so a summary
// shows [Answers:2] and both addresses.
Bytes answer_message(std::uint16_t id = 0x1A2B) {
  return DnsMessageBuilder()
      .id(id)
      .response()
      .question("example.com", kDnsA)
      .answer(dns_name("example.com"), kDnsA, a_rdata("192.0.2.10"))
      .answer(dns_name("example.com"), kDnsA, a_rdata("192.0.2.11"))
      .bytes();
}

// Defaults give a client-to-server query to port 53; responses are built by swapping ports and
// addresses. With Ethernet 14, IPv4 20 and UDP 8 bytes, the DNS message starts at offset 42.
Bytes udp_frame(const Bytes& message, std::uint16_t src_port = 50000, std::uint16_t dst_port = 53,
                const char* src = kClient, const char* dst = kServer) {
  return Frame()
      .eth(kClientMac, kServerMac)
      .ipv4(src, dst)
      .udp(src_port, dst_port)
      .raw(message)
      .bytes();
}

// Lays out a ring item as the raw PacketHeader bytes, copied in host layout, followed by the
// frame. captured_len defaults to the frame size and can be set smaller or larger to reach the
// size checks; direction 0 is reported as Ingress and 1 as Egress.
Bytes ring_item(const Bytes& frame, std::uint64_t timestamp = 1'000'000,
                std::optional<std::uint32_t> captured = std::nullopt, std::uint32_t direction = 0) {
  PacketHeader header{};
  header.timestamp = timestamp;
  header.packet_len = static_cast<std::uint32_t>(frame.size());
  header.captured_len = captured.value_or(static_cast<std::uint32_t>(frame.size()));
  header.direction = direction;
  Bytes item(sizeof header);
  std::memcpy(item.data(), &header, sizeof header);
  item.insert(item.end(), frame.begin(), frame.end());
  return item;
}

// One capture pipeline per test. Its store, name bindings and device directory are held here and
// shared with the context, so a test can seed bindings or read records directly.
struct Capture {
  std::shared_ptr<DnsQueryStore> store = std::make_shared<DnsQueryStore>();
  std::shared_ptr<HostnameBindings> bindings = std::make_shared<HostnameBindings>();
  // The LAN's IPv4 devices, read when the device table is built: at the first lookup, on the
  // spot, and never again (the clock stands still).
  std::map<std::string, MacAddress> devices;
  DnsCaptureContext context;

  // max_records is the store's cap; the default leaves room for every record the other tests make,
  // and the cap test passes small values.
  explicit Capture(std::uint64_t max_records = 100) {
    context.store = store;
    context.hostname_bindings = bindings;
    context.max_records = max_records;
    DnsDeviceDirectory::Sources sources;
    // Called when the directory builds its table; entries that do not parse as dotted IPv4 are
    // skipped.
    sources.ipv4 = [this] {
      IpMacMap table;
      for (const auto& [ip, mac] : devices) {
        if (auto v4 = parse_dotted_ipv4(ip)) table[*v4] = mac;
      }
      return table;
    };
    sources.ipv6 = [] { return Ipv6NeighborMap{}; };
    sources.now = [] { return std::chrono::steady_clock::time_point{}; };
    // The executor runs each piece of work at once on the calling thread, so the device table is
    // built inside the lookup that asks for it.
    context.devices = std::make_shared<DnsDeviceDirectory>(
        std::move(sources), [](std::function<void()> work) { work(); });
  }

  // Runs one frame through extraction and processing with only a timestamp set. It returns the
  // summary, an empty string when summarise is false, or "not DNS" when extraction refuses the
  // frame.
  std::string take(const Bytes& frame, std::uint64_t timestamp, bool summarise = true) {
    PacketHeader header{};
    header.timestamp = timestamp;
    auto packet = extract_dns_payload(header, frame);
    if (!packet) return "not DNS";
    return process_dns_packet(*packet, context, summarise);
  }

  // Copies the records under the store's mutex, in the order the matching and cap tests index
  // them.
  std::vector<DnsQueryRecord> records() {
    std::lock_guard lock(store->mutex);
    return {store->records.begin(), store->records.end()};
  }
};

// Substring match, so expected texts can leave out whatever prefix the logger adds to each line.
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// --- header stripping ---------------------------------------------------------------------

struct StripCase {
  std::string name;
  Bytes frame;
  // Whether extraction should accept the frame; the fields after it are checked only when it does.
  bool dns;
  // Where the DNS message starts in the frame; for TCP this is past the two-byte length prefix.
  std::size_t payload_offset = 0;
  std::string protocol = "UDP";
  std::string source_ip = kClient;
};

TEST(DnsHeaderStripping, FindsTheMessageOrRefusesTheFrame) {
  const Bytes message = query_message();
  // IPv6 frame with the given chain of extension headers, each written with length 0, which makes
  // it 8 bytes. The DNS offset is 14 + 40 + 8 plus 8 per extension: 70 after one, 86 after three.
  const auto ipv6 = [&](std::vector<std::uint8_t> extensions) {
    Frame f;
    f.eth(kClientMac, kServerMac).ipv6("fd00::20", "fd00::1");
    for (auto kind : extensions) f.ipv6_extension(kind, 0);
    return f.udp(50000, 53).raw(message).bytes();
  };
  // TCP segment with data offset "words" in 32-bit words. Its payload is the two-byte length
  // prefix for the whole message followed by only the first "extra" bytes, so the prefix may
  // promise more than arrives. The single-byte value assumes a message under 256 bytes.
  const auto tcp = [&](std::uint8_t words, std::size_t extra) {
    Bytes payload = {0, static_cast<std::uint8_t>(message.size())};
    payload.insert(payload.end(), message.begin(), message.begin() + static_cast<long>(extra));
    return Frame()
        .eth(kClientMac, kServerMac)
        .ipv4(kClient, kServer)
        .tcp(50000, 53, words)
        .raw(payload)
        .bytes();
  };
  // Ethernet 14 plus a 20-byte IPv4 header needs 34 bytes, so 33 ends one byte short of the IP
  // header.
  Bytes cut33 = udp_frame(message);
  cut33.resize(33);
  // Worked offsets: IHL 6 makes a 24-byte IP header, 42 + 4 = 46. TCP data offset 5 gives 14 + 20
  // + 20 + 2 = 56, and 8 gives 14 + 20 + 32 + 2 = 68. IHL 4, data offset 4, a fourth extension,
  // next header 60, a VLAN tag, ARP and two ports other than 53 are refused.
  const std::vector<StripCase> cases = {
      {"UDP to port 53", udp_frame(message), true, 42},
      {"UDP from port 53 to 40000", udp_frame(message, 53, 40000), true, 42},
      {"UDP with an empty payload", udp_frame({}), true, 42},
      {"UDP between two other ports", udp_frame(message, 5353, 5353), false},
      {"IPv4 with options (IHL 6)",
       Frame()
           .eth(kClientMac, kServerMac)
           .ipv4(kClient, kServer, 6)
           .udp(50000, 53)
           .raw(message)
           .bytes(),
       true, 46},
      {"IPv4 with IHL 4",
       Frame()
           .eth(kClientMac, kServerMac)
           .ipv4(kClient, kServer, 4)
           .udp(50000, 53)
           .raw(message)
           .bytes(),
       false},
      {"IPv4 cut at 33 bytes", cut33, false},
      {"TCP with only the length prefix", tcp(5, 0), false},
      {"TCP with one byte after the prefix", tcp(5, 1), true, 56, "TCP"},
      {"TCP with options (data offset 8)", tcp(8, message.size()), true, 68, "TCP"},
      {"TCP data offset below 5", tcp(4, message.size()), false},
      {"IPv6 UDP", ipv6({}), true, 62, "UDP", "fd00::20"},
      {"IPv6 after hop-by-hop", ipv6({0}), true, 70, "UDP", "fd00::20"},
      {"IPv6 after three extensions", ipv6({0, 43, 44}), true, 86, "UDP", "fd00::20"},
      {"IPv6 next header 59 is walked", ipv6({59}), true, 70, "UDP", "fd00::20"},
      {"IPv6 after four extensions", ipv6({0, 43, 44, 0}), false},
      {"IPv6 destination options (60)", ipv6({60}), false},
      {"ARP", Frame().eth(kClientMac, mac(0xff), kEtherArp).payload(28).bytes(), false},
      {"VLAN tag",
       Frame()
           .eth(kClientMac, kServerMac)
           .vlan(3)
           .ipv4(kClient, kServer)
           .udp(1, 53)
           .raw(message)
           .bytes(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the timestamp is set; it must reach the packet unchanged, and the packet keeps the
    // whole frame, not just the DNS bytes.
    PacketHeader header{};
    header.timestamp = 77;
    const auto packet = extract_dns_payload(header, c.frame);
    ASSERT_EQ(packet.has_value(), c.dns);
    if (!c.dns) continue;
    EXPECT_EQ(packet->payload_offset, c.payload_offset);
    EXPECT_EQ(packet->protocol, c.protocol);
    EXPECT_EQ(packet->source_ip, c.source_ip);
    EXPECT_EQ(packet->timestamp, 77u);
    EXPECT_EQ(packet->frame.size(), c.frame.size());
  }
}

// --- ring items -----------------------------------------------------------------------------

struct ItemCase {
  std::string name;
  Bytes item;
  std::string warning;  // empty: no warning
  std::size_t recorded = 0;
};

TEST(DnsRingItem, ChecksSizesAndReportsWhatIsNotDns) {
  const Bytes frame = udp_frame(query_message());
  Bytes cut_item = ring_item(frame, 5, 5000);  // captured_len beyond the item's bytes
  // A header alone is 24 bytes, so 20 and 23 fail the first size check. Past it, a captured length
  // of 0 or 10 is too short for a frame and is reported with that length.
  const std::vector<ItemCase> cases = {
      {"20-byte item", Bytes(20, 0), "DNS RingBuf item too small: 20 bytes (expected at least 24)"},
      {"23-byte item", Bytes(23, 0), "DNS RingBuf item too small: 23 bytes (expected at least 24)"},
      {"header only", ring_item({}), "Received packet too short: 0 bytes"},
      {"captured_len 10", ring_item(frame, 1, 10), "Received packet too short: 10 bytes"},
      {"captured_len past the item is cut to it", cut_item, "", 1},
      {"ARP", ring_item(Frame().eth(kClientMac, mac(0xff), kEtherArp).payload(28).bytes()),
       "Received non-DNS packet [Ingress] [EthType:0x0806] - eBPF filtering may have issues"},
      {"IPv6 non-DNS on egress",
       ring_item(
           Frame().eth(kClientMac, kServerMac).ipv6("fd00::20", "fd00::1").payload(40).bytes(), 1,
           std::nullopt, 1),
       "Received non-DNS packet [Egress] [EthType:0x86DD] - eBPF filtering may have issues"},
      {"a DNS query", ring_item(frame), "", 1},
      {"an opcode-1 message is summarised, not recorded",
       ring_item(udp_frame(DnsMessageBuilder().opcode(1).question("example.com", 1).bytes())), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    LogCapture log;
    handle_dns_ring_item(c.item, capture.context);
    const auto lines = log.lines();
    // Any line starting with "[WARN" counts, so a case expecting no warning fails on any warning,
    // not only a named one.
    bool warned = false;
    for (const auto& line : lines) warned |= line.starts_with("[WARN");
    if (c.warning.empty()) {
      EXPECT_FALSE(warned);
    } else {
      EXPECT_TRUE(has_line(lines, c.warning)) << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(capture.records().size(), c.recorded);
  }
}

// A LAN device can send warnings at any rate: each kind is logged once, the rest only counted,
// while every message is still recorded.
TEST(DnsRingItem, AFloodOfOneWarningIsLoggedOnce) {
  // The raised cap keeps all 600 responses stored.
  Capture capture(100'000);
  LogCapture log;
  DnsMessageBuilder empty_answers;
  empty_answers.response().question("flood.example", kDnsA);
  // 100 answers with empty data, each without data, so a single item already carries the "no data"
  // condition many times over.
  for (int i = 0; i < 100; ++i) empty_answers.answer(dns_name("flood.example"), kDnsA, Bytes{});
  const Bytes response = ring_item(udp_frame(empty_answers.bytes(), 53, 50000, kServer, kClient));
  const Bytes arp = ring_item(Frame().eth(kClientMac, mac(0xff), kEtherArp).payload(28).bytes());
  // Each round feeds one response and one ARP item. Across all rounds each warning kind must
  // appear in exactly one log line, while every response still reaches the store.
  for (int i = 0; i < 600; ++i) {
    handle_dns_ring_item(response, capture.context);
    handle_dns_ring_item(arp, capture.context);
  }
  std::size_t no_data = 0;
  std::size_t not_dns = 0;
  for (const auto& line : log.lines()) {
    no_data += line.find("DNS answer has no data") != std::string::npos;
    not_dns += line.find("Received non-DNS packet") != std::string::npos;
  }
  EXPECT_EQ(no_data, 1u);
  EXPECT_EQ(not_dns, 1u);
  EXPECT_EQ(capture.records().size(), 600u);
}

TEST(DnsRingItem, DescribesFramesThatAreNotDns) {
  PacketHeader header{};
  header.timestamp = 42;
  header.packet_len = 100;
  header.direction = 1;
  Bytes frame = Frame()
                    .eth(kClientMac, kServerMac)
                    .ipv4("10.0.0.1", "10.0.0.2")
                    .udp(1234, 80)
                    .payload(58)
                    .bytes();
  // 14 + 20 + 8 + 58 = 100 bytes, past the 64-byte dump limit, so 100 − 64 = 36 bytes are left for
  // the tail line.
  ASSERT_EQ(frame.size(), 100u);
  const std::string text = describe_non_dns_packet(header, frame);
  EXPECT_TRUE(text.starts_with(
      "Non-DNS packet details:\nDirection: Egress\nTimestamp: 42ns\nInterface: 0\n"
      "Length: 100/100 bytes\nEthType: 0x0800\nInfo: IPv4 Protocol:UDP 10.0.0.1->10.0.0.2 "
      "Port:1234->80\nPacket dump (first 64 bytes):\n"))
      << text;
  // Lines after the first in the dump start with a newline and 24 spaces; counting that pattern
  // counts those line starts.
  const std::string indent = "\n" + std::string(24, ' ');
  EXPECT_TRUE(text.ends_with(indent + "... (36 more bytes)")) << text;
  // Four lines of 16 bytes: three line breaks inside the dump, one before the tail.
  std::size_t breaks = 0;
  for (std::size_t at = text.find(indent); at != std::string::npos;
       at = text.find(indent, at + 1)) {
    ++breaks;
  }
  EXPECT_EQ(breaks, 4u);
  // 8 is the length of "bytes):\n". One 16-byte hex row is 16 × 2 digits plus 15 spaces, 47
  // characters. Its first twelve bytes are the two MAC addresses, then EtherType 0x0800 and the
  // start of the IPv4 header.
  const auto dump_start = text.find("bytes):\n") + 8;
  EXPECT_EQ(text.substr(dump_start, 47), "02 00 00 00 00 01 02 00 00 00 00 20 08 00 45 00");

  Bytes arp = Frame().eth(kClientMac, mac(0xff), kEtherArp).payload(28).bytes();
  EXPECT_NE(describe_non_dns_packet(header, arp).find("Info: ARP\n"), std::string::npos);
  // An EtherType that is not named is printed as Unknown with its hex value.
  Bytes other = Frame().eth(kClientMac, kServerMac, 0x88B5).payload(10).bytes();
  EXPECT_NE(describe_non_dns_packet(header, other).find("Info: Unknown(0x88B5)\n"),
            std::string::npos);
}

// --- decoding, matching and the store --------------------------------------------------------

TEST(DnsProcessing, SummarisesQueriesResponsesAndFailures) {
  struct Case {
    std::string name;
    Bytes frame;
    std::string summary;
  };
  // Response code 3 is rendered as "Domain not found", and the SOA in the authority section is
  // summarised by its primary name server.
  const auto nxdomain = DnsMessageBuilder()
                            .response(3)
                            .question("nope.example.com", kDnsA)
                            .authority(dns_name("example.com"), kDnsSoa,
                                       soa_rdata("ns1.example.com", "admin.example.com"))
                            .bytes();
  // EDNS adds one additional record, shown as Additional:1; the CNAME is listed under Other, after
  // the addresses.
  const auto cname = DnsMessageBuilder()
                         .response()
                         .question("www.example.com", kDnsA)
                         .answer(dns_name("www.example.com"), kDnsCname, name_rdata("example.com"))
                         .answer(dns_name("example.com"), kDnsA, a_rdata("192.0.2.10"))
                         .answer(dns_name("example.com"), kDnsA, a_rdata("192.0.2.11"))
                         .edns()
                         .bytes();
  // Worked lengths: for the empty payload, offset 42 plus a 12-byte header gives the required 54.
  // For opcode 1, 12 header bytes + 13 for example.com in wire form + 4 for type and class = 29
  // bytes of DNS data.
  const std::vector<Case> cases = {
      {"query", udp_frame(query_message()),
       "DNS/UDP Query 192.168.1.20:50000 -> 192.168.1.1:53 [ID:0x1A2B] [Type:A] "
       "Domain:example.com."},
      {"response with addresses", udp_frame(answer_message(), 53, 50000, kServer, kClient),
       "DNS/UDP Response 192.168.1.1:53 -> 192.168.1.20:50000 [ID:0x1A2B] [Type:A] "
       "Domain:example.com. [Success] [Answers:2] => IP:192.0.2.10,192.0.2.11"},
      {"CNAME beside the addresses, additional count shown",
       udp_frame(cname, 53, 50000, kServer, kClient),
       "DNS/UDP Response 192.168.1.1:53 -> 192.168.1.20:50000 [ID:0x1A2B] [Type:A] "
       "Domain:www.example.com. [Success] [Answers:3 Additional:1] => IP:192.0.2.10,192.0.2.11 "
       "Other:CNAME:example.com."},
      {"name error with an SOA authority", udp_frame(nxdomain, 53, 50000, kServer, kClient),
       "DNS/UDP Response 192.168.1.1:53 -> 192.168.1.20:50000 [ID:0x1A2B] [Type:A] "
       "Domain:nope.example.com. [Domain not found] [Answers:0 Authority:1] => "
       "Authority-SOA:ns1.example.com."},
      {"a response sent to port 53 is labelled by its port",
       udp_frame(answer_message(), 53, 53, kServer, kClient),
       "DNS/UDP Query 192.168.1.1:53 -> 192.168.1.20:53 [ID:0x1A2B] [Type:A] "
       "Domain:example.com. [Success] [Answers:2] => IP:192.0.2.10,192.0.2.11"},
      {"empty UDP payload", udp_frame({}),
       "DNS 192.168.1.20:50000 -> 192.168.1.1:53 (DNS header incomplete, data length: 42, "
       "required: 54)"},
      {"opcode 1", udp_frame(DnsMessageBuilder().opcode(1).question("example.com", kDnsA).bytes()),
       "DNS 192.168.1.20:50000 -> 192.168.1.1:53 [Parse failed: unknown OpCode: 1] "
       "[DNS data length: 29] [DNS offset: 42]"},
      {"no question", udp_frame(DnsMessageBuilder().id(5).bytes()),
       "DNS/UDP Query 192.168.1.20:50000 -> 192.168.1.1:53 [ID:0x0005]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    EXPECT_EQ(capture.take(c.frame, 1000), c.summary);
  }
}

TEST(DnsProcessing, RecordsFieldsAndTheLanDevice) {
  Capture capture;
  // Seeds both the device table and a hostname binding for the client's MAC, so each record
  // carries a device MAC and a name.
  capture.devices[kClient] = kClientMac;
  {
    std::lock_guard lock(capture.bindings->mutex);
    capture.bindings->names[kClientMac] = "laptop";
  }
  // Timestamps are nanoseconds. The response comes 2.7 ms after the query and is stored as 2 ms on
  // both records, so a matched query record also gets its response time.
  capture.take(udp_frame(query_message()), 1'000'000);
  capture.take(udp_frame(answer_message(), 53, 50000, kServer, kClient), 3'700'000);
  capture.take(udp_frame(DnsMessageBuilder().bytes()), 4'000'000);  // no question: not kept

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  const auto& query = records[0];
  EXPECT_TRUE(query.is_query);
  EXPECT_EQ(query.domain, "example.com.");
  EXPECT_EQ(query.query_type, "A");
  EXPECT_EQ(query.response_code, "");
  EXPECT_EQ(query.device_mac, format_mac(kClientMac));
  EXPECT_EQ(query.device_name, "laptop");
  EXPECT_EQ(query.response_time_ms, 2u);  // 2.7 ms
  const auto& response = records[1];
  EXPECT_FALSE(response.is_query);
  EXPECT_EQ(response.response_code, "Success");
  EXPECT_EQ(response.response_ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(response.response_records, (std::vector<std::string>{"A:192.0.2.10", "A:192.0.2.11"}));
  // The LAN client of a response is its destination.
  EXPECT_EQ(response.device_mac, format_mac(kClientMac));
  EXPECT_EQ(response.response_time_ms, 2u);
  EXPECT_EQ(response.timestamp, 3'700'000);
}

TEST(DnsProcessing, WithoutSummariesRecordsTheSame) {
  Capture summarised, quiet;
  summarised.devices[kClient] = kClientMac;
  quiet.devices[kClient] = kClientMac;
  // Neither capture keeps the last two frames: one has no question, and the other is three bytes,
  // shorter than a DNS header. Both still yield a summary when asked.
  const std::vector<std::pair<Bytes, std::uint64_t>> frames = {
      {udp_frame(query_message()), 1'000'000},
      {udp_frame(answer_message(), 53, 50000, kServer, kClient), 3'700'000},
      {udp_frame(DnsMessageBuilder().bytes()), 4'000'000},  // no question
      {udp_frame(Bytes{1, 2, 3}), 5'000'000},               // too short for a header
  };
  for (const auto& [frame, at] : frames) {
    EXPECT_FALSE(summarised.take(frame, at).empty());
    EXPECT_EQ(quiet.take(frame, at, false), "");
  }
  EXPECT_EQ(quiet.records(), summarised.records());
  EXPECT_EQ(quiet.records().size(), 2u);
}

TEST(DnsProcessing, MatchesTheNewestOpenQueryFirst) {
  Capture capture;
  const auto query = udp_frame(query_message());
  const auto answer = udp_frame(answer_message(), 53, 50000, kServer, kClient);
  // Two identical open queries. The answer at 2.3 ms pairs with the newer one and the one at 5 ms
  // with the older, 4 ms later, and the third finds none left. The expected 1 for a 0.3 ms gap
  // differs from the 2 for 2.7 ms above.
  capture.take(query, 1'000'000);
  capture.take(query, 2'000'000);
  capture.take(answer, 2'300'000);  // 0.3 ms after the newer query
  capture.take(answer, 5'000'000);  // 4 ms after the older one
  capture.take(answer, 6'000'000);  // nothing left to answer
  // A different ID, port or name never matches.
  capture.take(udp_frame(answer_message(0x9999), 53, 50000, kServer, kClient), 7'000'000);
  capture.take(udp_frame(answer_message(), 53, 50001, kServer, kClient), 7'000'000);

  const auto records = capture.records();
  // Records stay in arrival order: indices 0 and 1 are the queries, 2 to 4 the three answers, and
  // 5 and 6 the two mismatched responses.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].response_time_ms, 4u);
  EXPECT_EQ(records[1].response_time_ms, 1u);
  EXPECT_EQ(records[2].response_time_ms, 1u);
  EXPECT_EQ(records[3].response_time_ms, 4u);
  EXPECT_EQ(records[4].response_time_ms, std::nullopt);
  EXPECT_EQ(records[5].response_time_ms, std::nullopt);
  EXPECT_EQ(records[6].response_time_ms, std::nullopt);
}

TEST(DnsProcessing, ResponseBeforeItsQueryStaysUnmatched) {
  Capture capture;
  LogCapture log;
  // The response arrives first, so no query is open. The later query does not pair back with it,
  // and the miss is logged with the ID in decimal: 0x1A2B is 6699.
  capture.take(udp_frame(answer_message(), 53, 50000, kServer, kClient), 1'000'000);
  capture.take(udp_frame(query_message()), 2'000'000);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].response_time_ms);
  EXPECT_FALSE(records[1].response_time_ms);
  EXPECT_TRUE(has_line(log.lines(),
                       "DNS response not matched: domain=example.com., transaction_id=6699, "
                       "src=192.168.1.1:53, dst=192.168.1.20:50000"));
}

TEST(DnsProcessing, TheCapDropsTheOldestFirst) {
  for (std::uint64_t cap : {0u, 1u, 3u}) {
    SCOPED_TRACE(cap);
    Capture capture(cap);
    // IDs 1 to 5 at 1 µs steps. With a cap of 3 the store keeps IDs 3, 4 and 5, that is 5 − 3 + 1
    // + i, and a cap of 0 keeps nothing.
    for (std::uint16_t id = 1; id <= 5; ++id) capture.take(udp_frame(query_message(id)), id * 1000);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), std::min<std::uint64_t>(cap, 5));
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].transaction_id, 5 - records.size() + 1 + i);
    }
  }
  // With a cap of 1 the response still finds the one stored query before it replaces it.
  Capture single(1);
  single.take(udp_frame(query_message()), 1'000'000);
  single.take(udp_frame(answer_message(), 53, 50000, kServer, kClient), 3'000'000);
  const auto records = single.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].is_query);
  // The one stored record is the response, 2 ms after the query it replaced.
  EXPECT_EQ(records[0].response_time_ms, 2u);
}

TEST(DnsProcessing, PacketTextsAreEscapedInLogLines) {
  Capture capture;
  LogCapture log;
  // The question name holds a newline and the TXT string holds a carriage return and an escape
  // sequence. The data-less A answer makes the handler log a warning as well, so more than the
  // summary line is checked.
  const auto message =
      DnsMessageBuilder()
          .response()
          .question("evil\nname.example", kDnsTxt)
          .answer(dns_name("evil\nname.example"), kDnsTxt, txt_rdata({"a\r\x1b[31mb"}))
          .answer(dns_name("x"), kDnsA, Bytes{})
          .bytes();
  Bytes item = ring_item(udp_frame(message, 53, 50000, kServer, kClient));
  handle_dns_ring_item(item, capture.context);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  bool saw_summary = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Control bytes appear in log text as backslash, x and two hex digits, for example a carriage
    // return as \x0d.
    saw_summary |= line.find("TXT:a\\x0d\\x1b[31mb") != std::string::npos;
  }
  EXPECT_TRUE(saw_summary) << ::testing::PrintToString(lines);
  // The store keeps the text as it came.
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].response_records[0], "TXT:a\r\x1b[31mb");
}

}  // namespace mp::test::dns_capture_test

/*
 * Sends a DNS query and its answer through the loaded dataplane's hooks as raw frames, drains the
 * items the classifier captured into its ring, and feeds each one to handle_dns_ring_item to check
 * the decoded records. query() and answer() build one matching message pair with the same ID, and
 * each case wraps that pair in UDP over IPv4 or IPv6, or in length-prefixed TCP over IPv4. Every
 * case starts from a reset plane, so the drain returns only that case's two items.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dataplane/table_support.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/dns/ring_item.hpp"
#include "support/dns_message_builder.hpp"

namespace mp::test::dns_drain_dataplane {

// The query half of the pair: the same ID as answer(), so the decoder can pair the two and give
// both records a response time.
Bytes query() {
  return DnsMessageBuilder().id(0x5150).question("drain.example", kDnsAaaa).bytes();
}

// A response to query() that carries one AAAA record, which the test expects back as the record's
// only response IP.
Bytes answer() {
  return DnsMessageBuilder()
      .id(0x5150)
      .response()
      .question("drain.example", kDnsAaaa)
      .answer(dns_name("drain.example"), kDnsAaaa, aaaa_rdata("2001:db8::7"))
      .bytes();
}

// One row of the table: the two frames of the exchange, the addresses the query record must
// report, and the hook the query enters on.
struct Exchange {
  std::string name;
  std::vector<std::uint8_t> query_frame;
  std::vector<std::uint8_t> answer_frame;
  std::string client;
  std::string server;
  // Ingress by default; the IPv6 row sends its query on egress so the capture is checked on both
  // hooks.
  Hook query_hook = Hook::kIngress;
};

// A DNS frame run through the real classifier is captured into the ring, drained, stripped,
// decoded and matched: the same path the module's drain takes.
TEST(DnsDrain, CapturedFramesAreDecodedAndMatched) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  // DNS over TCP puts a two-byte big-endian length before each message; the high byte is written
  // as zero and the low byte as the size, so this only holds messages under 256 bytes.
  const auto tcp_answer = [] {
    Bytes payload = {0, static_cast<std::uint8_t>(answer().size())};
    const auto message = answer();
    payload.insert(payload.end(), message.begin(), message.end());
    return payload;
  }();
  const auto tcp_query = [] {
    Bytes payload = {0, static_cast<std::uint8_t>(query().size())};
    const auto message = query();
    payload.insert(payload.end(), message.begin(), message.end());
    return payload;
  }();
  const std::vector<Exchange> cases = {
      {"IPv4 over UDP",
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp).udp(40000, 53).raw(query()).bytes(),
       Frame()
           .eth(kRouter, kHostA)
           .ipv4(kInternetIp, kHostAIp)
           .udp(53, 40000)
           .raw(answer())
           .bytes(),
       kHostAIp, kInternetIp},
      {"IPv6 over UDP, the query leaving on egress",
       Frame()
           .eth(kHostA, kRouter)
           .ipv6(kHostAIp6, kInternetIp6)
           .udp(40000, 53)
           .raw(query())
           .bytes(),
       Frame()
           .eth(kRouter, kHostA)
           .ipv6(kInternetIp6, kHostAIp6)
           .udp(53, 40000)
           .raw(answer())
           .bytes(),
       kHostAIp6, kInternetIp6, Hook::kEgress},
      {"IPv4 over TCP",
       Frame()
           .eth(kHostA, kRouter)
           .ipv4(kHostAIp, kInternetIp)
           .tcp(40000, 53)
           .raw(tcp_query)
           .bytes(),
       Frame()
           .eth(kRouter, kHostA)
           .ipv4(kInternetIp, kHostAIp)
           .tcp(53, 40000)
           .raw(tcp_answer)
           .bytes(),
       kHostAIp, kInternetIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    // Enabled again after each reset, before any frame is run.
    MP_ASSERT_OK(plane.enable(false, true));
    MP_ASSERT_OK(plane.run(c.query_hook, c.query_frame));
    MP_ASSERT_OK(plane.run(Hook::kIngress, c.answer_frame));
    // Exactly two items are expected: one for the query and one for the answer, in the order they
    // were run.
    MP_ASSERT_OK_AND_ASSIGN(items, plane.drain_dns());
    ASSERT_EQ(items.size(), 2u);

    // A fresh store and bindings for each case, so the record indices below refer only to this
    // case's pair; max_records of 10 leaves room for both records.
    DnsCaptureContext context;
    context.store = std::make_shared<DnsQueryStore>();
    context.hostname_bindings = std::make_shared<HostnameBindings>();
    context.max_records = 10;
    for (const auto& item : items) handle_dns_ring_item(item, context);

    const auto& records = context.store->records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].is_query);
    EXPECT_EQ(records[0].source_ip, c.client);
    EXPECT_EQ(records[0].destination_ip, c.server);
    // The decoded domain comes back fully qualified, with a trailing dot that the builder's name
    // did not have.
    EXPECT_EQ(records[0].domain, "drain.example.");
    EXPECT_EQ(records[0].query_type, "AAAA");
    EXPECT_FALSE(records[1].is_query);
    EXPECT_EQ(records[1].response_ips, std::vector<std::string>{"2001:db8::7"});
    // The kernel's capture times order the pair, and the response answers the query.
    EXPECT_LT(records[0].timestamp, records[1].timestamp);
    // The query record gets a response time only when its answer is matched, and the response
    // record carries the same value.
    ASSERT_TRUE(records[0].response_time_ms);
    EXPECT_GE(*records[0].response_time_ms, 1u);
    EXPECT_EQ(records[0].response_time_ms, records[1].response_time_ms);
  }
}

}  // namespace mp::test::dns_drain_dataplane

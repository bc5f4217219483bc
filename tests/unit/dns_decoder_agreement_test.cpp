// The module's own wire reader against the decoder it replaced (the whole message parsed by
// the wire-format library): for every message, the same decoded message or the same error
// text. The table holds the kinds of message the drain sees and the malformed ones it must
// refuse; each is also tried cut short at every length, and a seeded corpus of mutations
// reaches the corners the table does not name.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/dns/dns_message.hpp"
#include "support/dns_message_builder.hpp"
#include "support/ldns_dns_decoder.hpp"

namespace mp::test::dns_decoder_agreement_test {

// A named input; the name goes into the failure trace.
struct Message {
  std::string name;
  Bytes bytes;
};

// Everything the decoder gives, on one line per part, so that a difference shows where it is.
std::string describe(const Result<DnsMessage>& decoded) {
  // An error is compared by its message text alone, so both readers must refuse with the same
  // wording.
  if (!decoded) return "error: " + decoded.error().message();
  const DnsMessage& m = *decoded;
  std::string out = fmt::format("id={} response={} opcode={} rcode={} counts={}/{}/{}/{}\n", m.id,
                                m.is_response, m.opcode, m.rcode, m.question_count, m.answer_count,
                                m.authority_count, m.additional_count);
  // DnsMessage holds one optional question, so only that one takes part in the comparison.
  if (m.question) {
    out += fmt::format("question {} {} {}\n", m.question->name, m.question->type,
                       m.question->type_text);
  }
  // Every field of each answer is printed, with "-" when it has no address.
  for (const auto& a : m.answers) {
    out += fmt::format("answer {} {} owner={} data={} entry={} address={} text={}\n", a.type,
                       a.type_text, a.owner, a.has_data, a.entry, a.address.value_or("-"),
                       a.data_text);
  }
  // Authority entries are already text and are compared as given.
  for (const auto& entry : m.authority) out += "authority " + entry + "\n";
  return out;
}

// Appends literal bytes to a copy of the input.
Bytes with(Bytes bytes, std::initializer_list<std::uint8_t> more) {
  bytes.insert(bytes.end(), more);
  return bytes;
}

// Two bytes in network (big-endian) order, for example 0x1234 gives {0x12, 0x34}.
Bytes u16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// Joins byte runs in the order given.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A response builder with one question and response code rcode, ready for answers to be added.
DnsMessageBuilder answering(std::string_view name, std::uint16_t type, std::uint8_t rcode = 0) {
  DnsMessageBuilder builder;
  builder.response(rcode).question(name, type);
  return builder;
}

// A name of `labels` labels of `length` bytes each.
std::string long_name(int labels, int length) {
  std::string out;
  for (int i = 0; i < labels; ++i) {
    if (i > 0) out += '.';
    // Each label repeats one letter, a for the first, b for the second, so neighbouring labels
    // differ.
    out += std::string(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26));
  }
  return out;
}

// Builds the shared corpus: well-formed messages, records of many types, and malformed layouts of
// names, pointers, lengths and counts, with the opcode cases appended last. Each test calls it
// afresh.
std::vector<Message> table() {
  // An uncompressed owner name, written in full wherever it is used.
  const Bytes owner = dns_name("example.com");
  // Offset 12 is right after the fixed 12-byte header, where the first question's name begins.
  const Bytes to_question = {0xC0, 12};  // the question's name
  // A 12-byte response header that announces one question and no records, used in front of
  // hand-written bodies.
  const Bytes header = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  // Name lengths: four 62-byte labels take 4 × 63 = 252 bytes, ".z" adds 2 and the root 1, giving
  // 255. ".zz" makes 256, and four 63-byte labels make 4 × 64 + 1 = 257. After the bare header, 12
  // is the name itself, 14 the byte after a two-byte pointer, and 18 the byte after pointer, type
  // and class. In "a pointer to a pointer", 41 is where the first answer's data, itself a pointer,
  // begins.
  std::vector<Message> out = {
      {"query with EDNS", DnsMessageBuilder().question("www.example.com", kDnsA).edns().bytes()},
      {"query without questions", DnsMessageBuilder().bytes()},
      {"zone transfer and meta-query questions", DnsMessageBuilder()
                                                     .question("example.com", 255)
                                                     .question("example.com", 252)
                                                     .bytes()},
      {"an incremental transfer question", DnsMessageBuilder().question("example.com", 251).bytes()},
      {"query with two questions", DnsMessageBuilder()
                                       .question("a.example", kDnsA)
                                       .question("b.example", kDnsAaaa)
                                       .bytes()},
      {"query with trailing bytes",
       DnsMessageBuilder().question("example.com", kDnsA).trailing({1, 2, 3, 0xC0}).bytes()},
      {"CNAME and three addresses, compressed",
       [&] {
         // Offset of the CNAME's target name: 12 header bytes, the question name, 4 bytes of
         // question type and class, then the answer's 2-byte pointer owner and 10 bytes of type,
         // class, TTL and data length.
         const auto at = static_cast<std::uint8_t>(12 + dns_name("www.example.com").size() + 16);
         auto b = answering("www.example.com", kDnsA);
         b.answer(to_question, kDnsCname, name_rdata("cdn.example.net"));
         // Each address's owner points at the CNAME target, so following it leads into another
         // record's data.
         for (int i = 1; i <= 3; ++i) {
           b.answer({0xC0, at}, kDnsA, a_rdata("192.0.2." + std::to_string(i)));
         }
         // EDNS adds an OPT record to the additional section.
         return b.edns().bytes();
       }()},
      {"AAAA", answering("example.com", kDnsAaaa)
                   .answer(owner, kDnsAaaa, aaaa_rdata("2001:db8::1:0:0:1"))
                   .answer(owner, kDnsAaaa, aaaa_rdata("::ffff:192.0.2.1"))
                   .bytes()},
      {"MX, NS, PTR, SOA, SRV",
       answering("example.com", kDnsMx)
           .answer(owner, kDnsMx, mx_rdata(10, "mail.example.com"))
           .answer(owner, kDnsNs, name_rdata("ns1.example.com"))
           .answer(owner, kDnsPtr, name_rdata("host.example.com"))
           .answer(owner, kDnsSoa, soa_rdata("ns1.example.com", "admin.example.com"))
           .answer(owner, kDnsSrv, srv_rdata(1, 5, 5060, "sip.example.com"))
           .bytes()},
      {"names in data compressed",
       answering("example.com", kDnsMx)
           .answer(to_question, kDnsMx, concat({u16(5), to_question}))
           .answer(to_question, kDnsSrv, concat({u16(1), u16(2), u16(3), with({3, 's', 'i', 'p'},
                                                                              {0xC0, 12})}))
           .answer(to_question, kDnsCname, with({3, 'w', 'w', 'w'}, {0xC0, 12}))
           .bytes()},
      {"TXT strings: several, empty, invalid UTF-8",
       answering("example.com", kDnsTxt)
           .answer(owner, kDnsTxt, txt_rdata({"v=spf1 -all", "", "caf\xC3\xA9", "bad\xFF\xC3"}))
           .bytes()},
      {"TXT with 300 empty strings", answering("example.com", kDnsTxt)
                                         .answer(owner, kDnsTxt, Bytes(300, 0))
                                         .bytes()},
      {"TXT string longer than its data",
       answering("example.com", kDnsTxt).answer(owner, kDnsTxt, Bytes{5, 'a', 'b'}).bytes()},
      {"types the library writes",
       answering("example.com", 65)
           .answer(owner, 65, Bytes{0, 1, 0})
           .answer(owner, 65, concat({u16(1), {0}, u16(1), u16(3), {2, 'h', '2'}}))
           .answer(owner, 64, concat({u16(2), dns_name("svc.example"), u16(3), u16(2), u16(443)}))
           .answer(owner, 43, concat({u16(12345), {8, 2}, Bytes(32, 0xAB)}))
           .answer(owner, 46, concat({u16(1), {8, 2}, {0, 0, 0x0E, 0x10}, {0x60, 0, 0, 0},
                                      {0x5F, 0, 0, 0}, u16(7), dns_name("example.com"),
                                      Bytes(16, 0x11)}))
           .answer(owner, 47, concat({dns_name("next.example.com"), {0, 1, 0x40}}))
           .answer(owner, 48, concat({u16(257), {3, 8}, Bytes(20, 0x22)}))
           .answer(owner, 35, concat({u16(10), u16(20), {1, 'S'}, {7, 'S', 'I', 'P', '+', 'D',
                                                                     '2', 'U'},
                                      {0}, dns_name("_sip._udp.example.com")}))
           .answer(owner, 257, concat({{0, 5}, Bytes{'i', 's', 's', 'u', 'e'},
                                       Bytes{'c', 'a', '.', 'n', 'e', 't'}}))
           .answer(owner, 13, Bytes{3, 'C', 'P', 'U', 2, 'O', 'S'})
           .answer(owner, 29, Bytes(16, 0))
           .answer(owner, 29, Bytes(5, 1))
           .answer(owner, 99, Bytes{4, 't', 'e', 'x', 't'})
           .answer(owner, 999, Bytes{0xAB, 0xCD})
           .answer(owner, 53, Bytes{1, 2, 3})
           .answer(owner, 32769, Bytes{1, 2})
           .answer(owner, 65280, Bytes{})
           .answer(owner, 55, Bytes{4, 8, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8})
           .answer(owner, 42, Bytes{0, 1, 24, 3, 192, 0, 2})
           .answer(owner, kDnsOpt, Bytes{0, 10, 0, 2, 1, 2})
           .answer(owner, 250, Bytes{0})
           .bytes()},
      {"records without data", answering("example.com", kDnsA)
                                   .answer(owner, kDnsA, Bytes{})
                                   .answer(to_question, kDnsMx, Bytes{})
                                   .answer(dns_name(""), 999, Bytes{})
                                   .bytes()},
      {"NXDOMAIN with SOA authority and EDNS",
       answering("nope.example.com", kDnsA, 3)
           .authority(owner, kDnsSoa, soa_rdata("ns1.example.com", "admin.example.com"))
           .edns()
           .bytes()},
      {"authority of every kind", answering("example.com", kDnsA)
                                      .authority(owner, kDnsNs, name_rdata("ns1.example.com"))
                                      .authority(owner, kDnsA, Bytes{})
                                      .authority(owner, kDnsA, a_rdata("192.0.2.7"))
                                      .authority(owner, kDnsMx, mx_rdata(5, "mx.example.com"))
                                      .authority(owner, kDnsTxt, txt_rdata({"x y"}))
                                      .authority(owner, 46, Bytes(30, 1))
                                      .bytes()},
      {"an address longer than its type: reading resumes inside the data",
       answering("example.com", kDnsA)
           .answer(owner, kDnsA, Bytes{192, 0, 2, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})
           .counts(1, 2, 0, 0)
           .bytes()},
      {"an address shorter than its type",
       answering("example.com", kDnsA).answer(owner, kDnsA, Bytes{192, 0, 2}).bytes()},
      {"AAAA shorter than its type",
       answering("example.com", kDnsAaaa).answer(owner, kDnsAaaa, Bytes(8, 1)).bytes()},
      {"MX with its preference only",
       answering("example.com", kDnsMx).answer(owner, kDnsMx, u16(7)).bytes()},
      {"MX with one byte", answering("example.com", kDnsMx).answer(owner, kDnsMx, {7}).bytes()},
      {"SRV cut after two numbers",
       answering("example.com", kDnsSrv).answer(owner, kDnsSrv, concat({u16(1), u16(2)})).bytes()},
      {"a name in data running past the data",
       answering("example.com", kDnsCname)
           .answer(owner, kDnsCname, Bytes{3, 'w', 'w', 'w'})
           .trailing({3, 'c', 'o', 'm', 0})
           .bytes()},
      {"a name in data longer than the data, then more records",
       answering("example.com", kDnsNs)
           .answer(owner, kDnsNs, Bytes{1, 'a'})
           .answer(owner, kDnsA, a_rdata("192.0.2.9"))
           .bytes()},
      {"escapes in names",
       DnsMessageBuilder().question("we;ird(x).c)m", kDnsA).question("a b\x01\x7f\xc3\xa9.net",
                                                                     kDnsA).bytes()},
      {"a dot inside a label", with(header, {3, 'a', '.', 'b', 0, 0, 1, 0, 1})},
      {"root name", DnsMessageBuilder().question("", kDnsNs).bytes()},
      {"a 63-byte label", DnsMessageBuilder().question(long_name(1, 63), kDnsA).bytes()},
      {"a 64-byte label", DnsMessageBuilder().question(long_name(1, 64), kDnsA).bytes()},
      {"a label length 0x80", with(header, {0x80, 'a', 0, 0, 1, 0, 1})},
      {"a label length 0x40", with(header, {0x40, 'a', 0, 0, 1, 0, 1})},
      {"the longest name: 255 bytes with its root",
       DnsMessageBuilder().question(long_name(4, 62) + ".z", kDnsA).bytes()},
      {"a name one byte too long",
       DnsMessageBuilder().question(long_name(4, 62) + ".zz", kDnsA).bytes()},
      {"a name of four 63-byte labels", DnsMessageBuilder().question(long_name(4, 63), kDnsA).bytes()},
      {"a pointer to a pointer", answering("example.com", kDnsA)
                                     .answer(to_question, kDnsCname, Bytes{0xC0, 12})
                                     .answer({0xC0, 41}, kDnsA, a_rdata("192.0.2.1"))
                                     .bytes()},
      {"a pointer into the middle of a name",
       answering("www.example.com", kDnsA).answer({0xC0, 16}, kDnsA, a_rdata("192.0.2.1")).bytes()},
      {"a pointer forward", with(header, {0xC0, 18, 0, 1, 0, 1, 1, 'x', 0})},
      {"a pointer to the root byte", with(header, {0xC0, 18, 0, 1, 0, 1, 0})},
      {"a pointer to offset 0", with(header, {0xC0, 0, 0, 1, 0, 1})},
      {"a pointer past the end", with(header, {0xC0, 40, 0, 1, 0, 1})},
      {"a pointer cut in half", with(header, {0xC0})},
      {"a name pointing at itself", with(header, {0xC0, 12, 0, 1, 0, 1})},
      {"two pointers pointing at each other", with(header, {0xC0, 14, 0xC0, 12, 0, 1, 0, 1})},
      {"a label then a pointer back to it", with(header, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"a name running to the message's end", with(header, {3, 'c', 'o', 'm'})},
      {"a label running past the message's end", with(header, {9, 'c', 'o', 'm'})},
      {"record data longer than the message",
       [&] {
         // The data length is the two bytes before the four address bytes. Its low byte sits at
         // size − 5, and 0x40 claims 64 bytes where only 4 follow.
         auto m = answering("example.com", kDnsA).answer(owner, kDnsA, a_rdata("192.0.2.1")).bytes();
         m[m.size() - 5] = 0x40;
         return m;
       }()},
      {"absurd counts", answering("example.com", kDnsA).counts(65535, 65535, 65535, 65535).bytes()},
      {"more answers announced than sent", answering("example.com", kDnsA)
                                               .answer(owner, kDnsA, a_rdata("192.0.2.1"))
                                               .counts(1, 3, 0, 0)
                                               .bytes()},
      {"a TSIG shortens the additional section",
       answering("example.com", kDnsA)
           .additional(dns_name(""), 250, Bytes{0})
           .counts(1, 0, 0, 2)
           .trailing({0xC0, 0xFF})
           .bytes()},
      {"a TSIG, then a broken record still read",
       answering("example.com", kDnsA)
           .additional(dns_name(""), 250, Bytes{0})
           .counts(1, 0, 0, 3)
           .trailing({0xC0, 0xFF, 0, 1})
           .bytes()},
      {"two EDNS records and a plain one", answering("example.com", kDnsA)
                                               .edns()
                                               .edns()
                                               .additional(owner, kDnsA, a_rdata("192.0.2.1"))
                                               .bytes()},
      {"a header cut short", Bytes{0x12, 0x34, 0x81}},
      {"a header alone", header},
      {"response without question", DnsMessageBuilder()
                                        .response()
                                        .answer(owner, kDnsA, a_rdata("192.0.2.1"))
                                        .bytes()},
  };
  // Opcodes 1 to 5 and 15 are each tried on an otherwise plain query; the capture tests show
  // opcode 1 refused with an "unknown OpCode" error.
  for (std::uint8_t opcode : {1, 2, 3, 4, 5, 15}) {
    out.push_back({fmt::format("opcode {}", opcode),
                   DnsMessageBuilder().opcode(opcode).question("example.com", kDnsA).bytes()});
  }
  return out;
}

// Compares the full describe text, so a difference in any decoded field or in the error wording
// fails, and the trace names the message.
TEST(DnsDecoderAgreement, EveryTableMessage) {
  for (const auto& message : table()) {
    SCOPED_TRACE(message.name);
    EXPECT_EQ(describe(decode_dns_message(message.bytes)),
              describe(decode_dns_message_with_ldns(message.bytes)));
  }
}

// Every proper prefix, from 0 bytes to one short of the whole, is decoded by both readers. ASSERT
// stops at the first disagreement, so one broken message does not repeat the same failure at every
// later length.
TEST(DnsDecoderAgreement, EveryMessageCutShort) {
  for (const auto& message : table()) {
    for (std::size_t length = 0; length < message.bytes.size(); ++length) {
      SCOPED_TRACE(fmt::format("{}, first {} bytes", message.name, length));
      // A span over the first "length" bytes without copying, so the readers are handed only the
      // cut.
      const std::span<const std::uint8_t> cut(message.bytes.data(), length);
      ASSERT_EQ(describe(decode_dns_message(cut)), describe(decode_dns_message_with_ldns(cut)));
    }
  }
}

// Bytes that steer a reader: lengths at and around the limits, pointer marks, offsets near the
// header.
constexpr std::uint8_t kSteeringBytes[] = {0,  1,    2,    3,    12,   14,  63,
                                           64, 0x7F, 0xBF, 0xC0, 0xC1, 0xFF};

// Applies one or two random edits. Cases 0 and 1 share one edit, so steering bytes are written
// twice as often as arbitrary ones.
Bytes mutate(Bytes bytes, std::mt19937& random) {
  // Uniform index in [0, n − 1]; every call below passes an n of at least 1.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::size_t edits = 1 + pick(2);
  for (std::size_t e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:
      case 1:  // one byte set to a byte that steers the reader
        if (!bytes.empty())
          bytes[pick(bytes.size())] = kSteeringBytes[pick(std::size(kSteeringBytes))];
        break;
      case 2:  // one byte set to anything
        if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 3:  // a byte inserted
        // Any position from the front to one past the last byte, so a byte can also be appended.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size() + 1)),
                     kSteeringBytes[pick(std::size(kSteeringBytes))]);
        break;
      case 4:  // a byte removed
        if (!bytes.empty())
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())));
        break;
      case 5:  // a section count changed (the opcode left alone half the time)
        // Offsets 5, 7, 9 and 11 are the low bytes of the question, answer, authority and
        // additional counts, each set to 0 to 7. The 12-byte check keeps the write inside the
        // header.
        if (bytes.size() >= 12) bytes[5 + 2 * pick(4)] = static_cast<std::uint8_t>(pick(8));
        break;
    }
  }
  return bytes;
}

TEST(DnsDecoderAgreement, SeededMutations) {
  const auto messages = table();
  // A fixed seed makes the 8,000 mutations the same on every run, so a failing round recurs with
  // the round number shown in the trace.
  std::mt19937 random(20261215);
  int decoded = 0, refused = 0;
  for (int round = 0; round < 8000; ++round) {
    // Sources cycle through the table in order, so each message is mutated about 8000 divided by
    // the table size times.
    const auto& source = messages[static_cast<std::size_t>(round) % messages.size()];
    const Bytes bytes = mutate(source.bytes, random);
    SCOPED_TRACE(
        fmt::format("round {} from \"{}\": {:02x}", round, source.name, fmt::join(bytes, " ")));
    const auto ours = decode_dns_message(bytes);
    ASSERT_EQ(describe(ours), describe(decode_dns_message_with_ldns(bytes)));
    // The conditional picks which counter to increment, by whether the module's reader decoded the
    // message; after the assert both readers agree on that outcome.
    ++(ours ? decoded : refused);
  }
  // The corpus reaches both outcomes often, or it proves little.
  EXPECT_GT(decoded, 1000);
  // Each outcome must exceed 1000 of the 8,000 rounds.
  EXPECT_GT(refused, 1000);
}

}  // namespace mp::test::dns_decoder_agreement_test

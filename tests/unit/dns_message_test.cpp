/*
 * Checks that decode_dns_message turns wire bytes, assembled with DnsMessageBuilder, into a
 * decoded message. The decoded message holds header fields and raw section counts, the question's
 * name and type text, one rendered entry per answer with an address text for address records, and
 * rendered authority lines. Malformed input and refused opcodes must come back as an error rather
 * than a value. dns_type_text and dns_response_code_text are checked against fixed tables. Most
 * tests are tables of cases run in a loop, each under SCOPED_TRACE so a failure names its case.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modules/dns/dns_message.hpp"
#include "support/dns_message_builder.hpp"

namespace mp::test::dns_message_test {

// One decoding expectation: the raw message and, in order, the entry text of each answer, the
// address texts the answers carry, and the authority lines. In the cases below only A and AAAA
// answers add an address.
struct AnswerCase {
  std::string name;
  Bytes message;
  std::vector<std::string> entries;    // answers' entries, in order
  std::vector<std::string> addresses;  // answers' address texts, in order
  std::vector<std::string> authority;
};

// Starts a response with the given response code and a single question; callers chain answers,
// authority records or EDNS before calling bytes(). The default rcode 0 is a plain success.
DnsMessageBuilder response_to(std::string_view name, std::uint16_t type, std::uint8_t rcode = 0) {
  DnsMessageBuilder builder;
  builder.response(rcode).question(name, type);
  return builder;
}

// TXT strings are joined by one space, with the invalid 0xFF byte turned into the UTF-8
// replacement character. A type without mnemonic shows its data in the generic form, here a byte
// count of 2 followed by the bytes in hex.
TEST(DnsMessage, RendersEachAnswerKind) {
  const auto owner = dns_name("example.com");
  // Entries read as the type mnemonic, a colon and the data, with names ending in a dot. In
  // 2001:db8:0:0:1:0:0:1 the two runs of two zeros tie, and only the first becomes "::". An answer
  // without data reads "<no data>", while an authority record without data is left out. Authority
  // MX data keeps the generic "5 mx.example.com." form, not the answer's "(Priority:...)" layout.
  const std::vector<AnswerCase> cases = {
      {"A",
       response_to("example.com", kDnsA).answer(owner, kDnsA, a_rdata("192.0.2.10")).bytes(),
       {"A:192.0.2.10"},
       {"192.0.2.10"},
       {}},
      {"AAAA in RFC 5952 form",
       response_to("example.com", kDnsAaaa)
           .answer(owner, kDnsAaaa, aaaa_rdata("2001:db8:0:0:1:0:0:1"))
           .bytes(),
       {"AAAA:2001:db8::1:0:0:1"},
       {"2001:db8::1:0:0:1"},
       {}},
      {"CNAME then two A",
       response_to("www.example.com", kDnsA)
           .answer(dns_name("www.example.com"), kDnsCname, name_rdata("example.com"))
           .answer(owner, kDnsA, a_rdata("192.0.2.10"))
           .answer(owner, kDnsA, a_rdata("192.0.2.11"))
           .bytes(),
       {"CNAME:example.com.", "A:192.0.2.10", "A:192.0.2.11"},
       {"192.0.2.10", "192.0.2.11"},
       {}},
      {"MX",
       response_to("example.com", kDnsMx)
           .answer(owner, kDnsMx, mx_rdata(10, "mail.example.com"))
           .bytes(),
       {"MX:mail.example.com. (Priority:10)"},
       {},
       {}},
      {"NS",
       response_to("example.com", kDnsNs)
           .answer(owner, kDnsNs, name_rdata("ns1.example.com"))
           .bytes(),
       {"NS:ns1.example.com."},
       {},
       {}},
      {"PTR",
       response_to("10.2.0.192.in-addr.arpa", kDnsPtr)
           .answer(dns_name("10.2.0.192.in-addr.arpa"), kDnsPtr, name_rdata("host.example.com"))
           .bytes(),
       {"PTR:host.example.com."},
       {},
       {}},
      {"SOA answer shows the primary server only",
       response_to("example.com", kDnsSoa)
           .answer(owner, kDnsSoa, soa_rdata("ns1.example.com", "admin.example.com"))
           .bytes(),
       {"SOA:ns1.example.com."},
       {},
       {}},
      {"SRV",
       response_to("_sip._tcp.example.com", kDnsSrv)
           .answer(dns_name("_sip._tcp.example.com"), kDnsSrv,
                   srv_rdata(1, 5, 5060, "sip.example.com"))
           .bytes(),
       {"SRV:sip.example.com. (Priority:1 Weight:5 Port:5060)"},
       {},
       {}},
      {"TXT strings joined, invalid UTF-8 replaced",
       response_to("example.com", kDnsTxt)
           .answer(owner, kDnsTxt, txt_rdata({"v=spf1 -all", "caf\xC3\xA9", "bad\xFF"}))
           .bytes(),
       {"TXT:v=spf1 -all caf\xC3\xA9 bad\xEF\xBF\xBD"},
       {},
       {}},
      {"HTTPS shown as the decoder writes it",
       response_to("example.com", kDnsHttps).answer(owner, kDnsHttps, Bytes{0, 1, 0}).bytes(),
       {"HTTPS:1 ."},
       {},
       {}},
      {"a type without mnemonic",
       response_to("example.com", 999).answer(owner, 999, Bytes{0xAB, 0xCD}).bytes(),
       {"Unknown:\\# 2 abcd"},
       {},
       {}},
      {"an answer without data",
       response_to("example.com", kDnsA).answer(owner, kDnsA, Bytes{}).bytes(),
       {"A:<no data>"},
       {},
       {}},
      {"no data: NXDOMAIN with SOA authority and EDNS",
       response_to("nope.example.com", kDnsA, 3)
           .authority(owner, kDnsSoa, soa_rdata("ns1.example.com", "admin.example.com"))
           .edns()
           .bytes(),
       {},
       {},
       {"Authority-SOA:ns1.example.com."}},
      {"authority NS and a generic one; one without data skipped",
       response_to("example.com", kDnsA)
           .authority(owner, kDnsNs, name_rdata("ns1.example.com"))
           .authority(owner, kDnsA, Bytes{})
           .authority(owner, kDnsMx, mx_rdata(5, "mx.example.com"))
           .bytes(),
       {},
       {},
       {"Authority-NS:ns1.example.com.", "Authority-MX:5 mx.example.com."}},
  };
  // Each case must decode and be a response. Answers are then flattened into entry texts and
  // carried addresses, so whole sequences, order included, are compared at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_dns_message(c.message);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->is_response);
    std::vector<std::string> entries, addresses;
    for (const auto& answer : decoded->answers) {
      entries.push_back(answer.entry);
      // The address is optional: the CNAME case yields three entries but only two addresses, one
      // from each A answer.
      if (answer.address) addresses.push_back(*answer.address);
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(addresses, c.addresses);
    EXPECT_EQ(decoded->authority, c.authority);
  }
}

TEST(DnsMessage, HeaderFieldsComeFromTheRawHeader) {
  // The decoder takes the EDNS record out of the additional section; the count stays as sent.
  const auto message = response_to("example.com", kDnsA, 3)
                           .id(0xBEEF)
                           .authority(dns_name("example.com"), kDnsSoa,
                                      soa_rdata("ns1.example.com", "admin.example.com"))
                           .edns()
                           .bytes();
  auto decoded = decode_dns_message(message);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->id, 0xBEEF);
  EXPECT_EQ(decoded->rcode, 3);
  // One question from response_to, no answers, and the single authority record; the additional
  // count of 1 is the EDNS record.
  EXPECT_EQ(decoded->question_count, 1);
  EXPECT_EQ(decoded->answer_count, 0);
  EXPECT_EQ(decoded->authority_count, 1);
  EXPECT_EQ(decoded->additional_count, 1);
  // Asserted so the dereferences below never touch an empty question; the decoded name gains a
  // trailing dot.
  ASSERT_TRUE(decoded->question);
  EXPECT_EQ(decoded->question->name, "example.com.");
  EXPECT_EQ(decoded->question->type_text, "A");
}

TEST(DnsMessage, QueriesCarryTheirQuestionOnly) {
  // A query without the response flag, with three stray bytes after the question that must not
  // make decoding fail. The name's letter case passes through unchanged, with a dot appended.
  auto decoded = decode_dns_message(
      DnsMessageBuilder().id(7).question("Example.COM", kDnsAaaa).trailing({1, 2, 3}).bytes());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_FALSE(decoded->is_response);
  EXPECT_EQ(decoded->question->name, "Example.COM.");
  EXPECT_EQ(decoded->question->type_text, "AAAA");
  EXPECT_TRUE(decoded->answers.empty());
}

TEST(DnsMessage, QuestionsForMetaTypesCarryTheirMnemonic) {
  // Types that only appear in questions (255, 252, 251) must still get their mnemonic rather than
  // an Unknown(...) text.
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {255, "ANY"}, {252, "AXFR"}, {251, "IXFR"}};
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_dns_message(DnsMessageBuilder().question("example.com", type).bytes());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->question->type_text, text);
  }
}

TEST(DnsMessage, NamesEscapeWhatIsNotPlainText) {
  // Plain labels pass through and the empty name renders as a lone dot. The characters ; ( and )
  // get a backslash. The space and the bytes 0x01, 0x7F, 0xC3 and 0xA9 become three-digit decimal
  // escapes: \032, \001, \127, \195 and \169.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "example.com."},
      {"", "."},
      {"we;ird(x).com", "we\\;ird\\(x\\).com."},
      {"a b\x01\x7f\xc3\xa9.net", "a\\032b\\001\\127\\195\\169.net."},
  };
  for (const auto& [wire, text] : cases) {
    SCOPED_TRACE(text);
    auto decoded = decode_dns_message(DnsMessageBuilder().question(wire, kDnsA).bytes());
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->question->name, text);
  }
}

TEST(DnsMessage, RefusesMalformedMessages) {
  // A bare 12-byte header that the loop cases extend; each appends a two-byte compression pointer
  // in place of the name, then four bytes of type and class.
  const Bytes header_only_loop = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  // Offset 12 is the first byte after the header, the very spot where the appended pointer sits.
  Bytes pointer_loop = header_only_loop;
  pointer_loop.insert(pointer_loop.end(), {0xC0, 12, 0, 1, 0, 1});  // the name points at itself
  // The pointer at offset 12 leads to offset 14, whose pointer leads back to 12, so following them
  // would cycle.
  Bytes mutual_loop = header_only_loop;
  // Two pointers that point at each other.
  mutual_loop.insert(mutual_loop.end(), {0xC0, 14, 0xC0, 12, 0, 1, 0, 1});
  // The pointer targets offset 40, but the message holds only 12 + 6 = 18 bytes.
  Bytes forward = header_only_loop;
  forward.insert(forward.end(), {0xC0, 40, 0, 1, 0, 1});
  // An A answer ends with its four data bytes, so size - 5 is the low byte of the two-byte data
  // length just before them.
  auto long_rdata = response_to("example.com", kDnsA)
                        .answer(dns_name("example.com"), kDnsA, a_rdata("192.0.2.1"))
                        .bytes();
  long_rdata[long_rdata.size() - 5] = 0x40;  // rdlength 64 with 4 bytes left

  struct Case {
    std::string name;
    Bytes message;
    std::string error;  // empty: any error text
  };
  // Opcodes 1, 3 and 15 must fail with the exact text shown; the other cases only need some error.
  // "absurd counts" sets all four section counts to 65535 while the message carries far fewer
  // records.
  const std::vector<Case> cases = {
      {"opcode 1", DnsMessageBuilder().opcode(1).question("example.com", kDnsA).bytes(),
       "unknown OpCode: 1"},
      {"opcode 3", DnsMessageBuilder().opcode(3).question("example.com", kDnsA).bytes(),
       "unknown OpCode: 3"},
      {"opcode 15", DnsMessageBuilder().opcode(15).question("example.com", kDnsA).bytes(),
       "unknown OpCode: 15"},
      {"header cut short", Bytes{0x12, 0x34, 0x01}, ""},
      {"question cut short",
       [] {
         // Dropping the last three bytes leaves only one of the question's four type and class
         // bytes.
         auto m = DnsMessageBuilder().question("example.com", kDnsA).bytes();
         m.resize(m.size() - 3);
         return m;
       }(),
       ""},
      {"name pointing at itself", pointer_loop, ""},
      {"two names pointing at each other", mutual_loop, ""},
      {"pointer past the end", forward, ""},
      {"record data longer than the message", long_rdata, ""},
      {"absurd counts",
       response_to("example.com", kDnsA).counts(65535, 65535, 65535, 65535).bytes(), ""},
  };
  // Every case must fail with a non-empty message; the exact text is compared only where the case
  // gives one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_dns_message(c.message);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().message().empty());
    if (!c.error.empty()) {
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST(DnsMessage, AcceptedOpcodes) {
  // Opcodes 0, 2, 4 and 5 must decode, unlike 1, 3 and 15 refused above.
  for (std::uint8_t opcode : {0, 2, 4, 5}) {
    SCOPED_TRACE(opcode);
    EXPECT_TRUE(decode_dns_message(
        DnsMessageBuilder().opcode(opcode).question("example.com", kDnsA).bytes()));
  }
}

// A code without mnemonic reads plain "Unknown" in an answer's entry, with or without data;
// the question's type, the authority entries and the log lines (which take the answer's
// type_text) keep the code.
TEST(DnsMessage, AnUnnamedTypeReadsUnknownInAnswerEntriesOnly) {
  const auto owner = dns_name("example.com");
  // Two answers and one authority record of type 999, which has no mnemonic; the second answer
  // carries no data.
  const auto decoded = decode_dns_message(response_to("example.com", 999)
                                              .answer(owner, 999, Bytes{0xAB, 0xCD})
                                              .answer(owner, 999, Bytes{})
                                              .authority(owner, 999, Bytes{0xAB, 0xCD})
                                              .bytes());
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_TRUE(decoded->question.has_value());
  EXPECT_EQ(decoded->question->type_text, "Unknown(999)");
  std::vector<std::string> entries, type_texts;
  for (const auto& answer : decoded->answers) {
    entries.push_back(answer.entry);
    type_texts.push_back(answer.type_text);
  }
  // The first answer's two data bytes show in the generic form, count 2 then hex; the empty second
  // one reads "<no data>".
  EXPECT_EQ(entries, (std::vector<std::string>{"Unknown:\\# 2 abcd", "Unknown:<no data>"}));
  EXPECT_EQ(type_texts, (std::vector<std::string>{"Unknown(999)", "Unknown(999)"}));
  // The authority line keeps the code, and this record appears because it has data, unlike the
  // empty authority record skipped earlier.
  EXPECT_EQ(decoded->authority, std::vector<std::string>{"Authority-Unknown(999):\\# 2 abcd"});
}

TEST(DnsMessage, TypeAndResponseCodeTexts) {
  const std::vector<std::pair<std::uint16_t, std::string>> types = {
      {1, "A"},
      {64, "SVCB"},
      {65, "HTTPS"},
      {55, "HIP"},
      {257, "CAA"},
      // Types only a question asks for (zone transfers and the meta-queries).
      {251, "IXFR"},
      {252, "AXFR"},
      {253, "MAILB"},
      {254, "MAILA"},
      {255, "ANY"},
      // Codes without a mnemonic, inside and past the range the library fills with "TYPE54".
      {54, "Unknown(54)"},
      {100, "Unknown(100)"},
      {260, "Unknown(260)"},
      {999, "Unknown(999)"},
      {65535, "Unknown(65535)"},
  };
  for (const auto& [type, text] : types) {
    SCOPED_TRACE(type);
    EXPECT_EQ(dns_type_text(type), text);
  }
  // Texts for rcode 0 to 6 in order, so rcode 6 already reads "Other error".
  const std::vector<std::string> codes = {"Success",          "Format error",    "Server failure",
                                          "Domain not found", "Not implemented", "Refused",
                                          "Other error"};
  for (std::uint8_t rcode = 0; rcode < codes.size(); ++rcode) {
    EXPECT_EQ(dns_response_code_text(rcode), codes[rcode]);
  }
  // Code 15 lies past the named codes and gets the same catch-all text.
  EXPECT_EQ(dns_response_code_text(15), "Other error");
}

}  // namespace mp::test::dns_message_test

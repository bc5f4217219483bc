/*
 * Decodes a DNS message into a DnsMessage and its texts as a reference. decode reads the 12-byte
 * header by hand, rejects unknown opcodes, then lets libldns parse the whole message into a packet
 * freed by LdnsPacketPtr. The first question, if any, is kept. For responses only, each answer
 * record goes through describe_answer and each authority record through describe_authority, which
 * build their texts from the helpers for names, numbers, addresses and TXT strings.
 */
#include "support/ldns_dns_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "utils/ip_address.hpp"
#include "utils/ipv6_text.hpp"
#include "utils/utf8.hpp"

namespace mp::test {
namespace ldns_reference {

// Declared ahead because describe_answer uses it before its definition.
std::string reference_type_text(std::uint16_t type);

constexpr std::size_t kMessageHeaderBytes = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;

struct LdnsPacketFree {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
using LdnsPacketPtr = std::unique_ptr<ldns_pkt, LdnsPacketFree>;

// Big-endian; the caller keeps at + 1 inside bytes, as decode's 12-byte check does.
std::uint16_t message_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::string ldns_field_text(const ldns_rdf* rdf) {
  if (rdf == nullptr) return {};
  // The string the library returns is the caller's to free.
  char* text = ldns_rdf2str(rdf);
  if (text == nullptr) return {};
  std::string out(text);
  free(text);
  return out;
}

// A domain name from its uncompressed wire labels, as the library writes it ("example.com.",
// "." for the root; ".", ";", "(" and ")" inside a label escaped with a backslash, bytes that
// are not printable ASCII as \DDD), without the library's buffer allocation per name.
std::string dname_text(const ldns_rdf* rdf) {
  // A field of another kind gets the library's own text.
  if (rdf == nullptr || ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_DNAME) return ldns_field_text(rdf);
  const std::uint8_t* data = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  std::string out;
  out.reserve(size + 1);
  std::size_t at = 0;
  // Labels are length-prefixed: 7 "example" 3 "com" 0 gives "example.com."; a label running past
  // the data ends the walk, keeping what was read.
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at++];
    if (at + length > size) break;
    for (std::size_t i = 0; i < length; ++i) {
      const auto c = static_cast<unsigned char>(data[at + i]);
      if (c == '.' || c == ';' || c == '(' || c == ')') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        // Three decimal digits, so a space byte becomes \032.
        out += fmt::format("\\{:03}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '.';
    at += length;
  }
  // A root name is a lone zero byte and leaves out empty.
  if (out.empty()) out = ".";
  return out;
}

std::uint16_t ldns_field_u16(const ldns_rdf* rdf) {
  // 0 for a missing field or one that is not exactly two bytes.
  if (rdf == nullptr || ldns_rdf_size(rdf) != 2) return 0;
  const std::uint8_t* data = ldns_rdf_data(rdf);
  return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

// A TXT record from its raw character strings: each decoded as UTF-8 (invalid sequences
// replaced), joined by one space. The library's own text would quote and escape them.
std::string txt_text(const ldns_rr* rr) {
  std::string out;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
    const std::size_t size = ldns_rdf_size(rdf);
    const auto* data = reinterpret_cast<const char*>(ldns_rdf_data(rdf));
    // An empty string still adds its separator, so strings "" and "b" give " b".
    if (i > 0) out += ' ';
    // A character string is its length byte, then that many bytes.
    if (size > 1) out += utf8_lossy(std::string_view(data + 1, size - 1));
  }
  return out;
}

// Every field of the record data as the library writes it, joined by one space.
std::string generic_data_text(const ldns_rr* rr) {
  std::string out;
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    if (i > 0) out += ' ';
    out += ldns_field_text(ldns_rr_rdf(rr, i));
  }
  return out;
}

std::optional<std::string> address_text(const ldns_rr* rr, std::uint16_t type) {
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  // nullopt for a missing field or a size that does not fit the type; the caller then falls back
  // to the library's text.
  if (rdf == nullptr) return std::nullopt;
  const std::uint8_t* data = ldns_rdf_data(rdf);
  if (type == kTypeA && ldns_rdf_size(rdf) == 4) {
    return format_ipv4({data[0], data[1], data[2], data[3]});
  }
  if (type == kTypeAaaa && ldns_rdf_size(rdf) == 16) {
    std::array<std::uint8_t, 16> address{};
    std::copy(data, data + 16, address.begin());
    return format_ipv6(address);
  }
  return std::nullopt;
}

DnsAnswer describe_answer(const ldns_rr* rr) {
  DnsAnswer answer;
  answer.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  answer.type_text = reference_type_text(answer.type);
  // An answer's entry names a code without mnemonic by the word alone.
  const std::string label =
      answer.type_text == fmt::format("Unknown({})", answer.type) ? "Unknown" : answer.type_text;
  // A record without data gives an entry such as "A:<no data>".
  if (ldns_rr_rd_count(rr) == 0) {
    // The owner is only shown for a record without data.
    answer.owner = dname_text(ldns_rr_owner(rr));
    answer.has_data = false;
    answer.entry = label + ":<no data>";
    return answer;
  }
  const auto field = [rr](std::size_t i) { return ldns_rr_rdf(rr, i); };
  switch (answer.type) {
    case kTypeA:
    case kTypeAaaa:
      answer.address = address_text(rr, answer.type);
      answer.data_text = answer.address ? *answer.address : generic_data_text(rr);
      break;
    case kTypeCname:
    case kTypeNs:
    case kTypePtr:
    case kTypeSoa:  // the primary name server only
      answer.data_text = dname_text(field(0));
      break;
    case kTypeMx:
      // MX data is preference, then exchange: 10 and mail.example.com. give "mail.example.com.
      // (Priority:10)".
      answer.data_text =
          fmt::format("{} (Priority:{})", dname_text(field(1)), ldns_field_u16(field(0)));
      break;
    case kTypeSrv:
      // SRV fields are priority, weight, port, then the target name.
      answer.data_text =
          fmt::format("{} (Priority:{} Weight:{} Port:{})", dname_text(field(3)),
                      ldns_field_u16(field(0)), ldns_field_u16(field(1)), ldns_field_u16(field(2)));
      break;
    case kTypeTxt:
      answer.data_text = txt_text(rr);
      break;
    default:
      answer.data_text = generic_data_text(rr);
      break;
  }
  answer.entry = label + ":" + answer.data_text;
  return answer;
}

std::optional<std::string> describe_authority(const ldns_rr* rr) {
  // Authority records without data are left out of the list, not marked.
  if (ldns_rr_rd_count(rr) == 0) return std::nullopt;
  const auto type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  if (type == kTypeNs) return "Authority-NS:" + dname_text(ldns_rr_rdf(rr, 0));
  if (type == kTypeSoa) return "Authority-SOA:" + dname_text(ldns_rr_rdf(rr, 0));
  return fmt::format("Authority-{}:{}", reference_type_text(type), generic_data_text(rr));
}

std::string reference_type_text(std::uint16_t type) {
  // The library's own text of a type, question-only types included; "TYPE<code>" is its filler
  // for a code it has no name for.
  char* text = ldns_rr_type2str(static_cast<ldns_rr_type>(type));
  if (text == nullptr) return fmt::format("Unknown({})", type);
  std::string name(text);
  LDNS_FREE(text);
  // The library's filler for a nameless code becomes "Unknown(N)".
  if (name == fmt::format("TYPE{}", type)) return fmt::format("Unknown({})", type);
  return name;
}

Result<DnsMessage> decode(std::span<const std::uint8_t> message) {
  if (message.size() < kMessageHeaderBytes) return fail("message shorter than its 12-byte header");
  DnsMessage decoded;
  decoded.id = message_be16(message, 0);
  // Bit 15 is the response bit, bits 11 to 14 the opcode, bits 0 to 3 the rcode; 0x8180 reads as a
  // response with opcode 0 and rcode 0.
  const std::uint16_t flags = message_be16(message, 2);
  decoded.is_response = (flags & 0x8000) != 0;
  decoded.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  decoded.rcode = static_cast<std::uint8_t>(flags & 0x0F);
  decoded.question_count = message_be16(message, 4);
  decoded.answer_count = message_be16(message, 6);
  decoded.authority_count = message_be16(message, 8);
  decoded.additional_count = message_be16(message, 10);
  // Query, status, notify and update are the opcodes a message may carry.
  if (decoded.opcode != 0 && decoded.opcode != 2 && decoded.opcode != 4 && decoded.opcode != 5) {
    return fail(fmt::format("unknown OpCode: {}", decoded.opcode));
  }

  ldns_pkt* raw = nullptr;
  const ldns_status status = ldns_wire2pkt(&raw, message.data(), message.size());
  // Wrapped before the status check so the packet is freed on every return.
  LdnsPacketPtr packet(raw);
  if (status != LDNS_STATUS_OK || packet == nullptr) {
    return fail(ldns_get_errorstr_by_id(status));
  }

  const ldns_rr_list* questions = ldns_pkt_question(packet.get());
  // Only the first question is described; any others are ignored.
  if (questions != nullptr && ldns_rr_list_rr_count(questions) > 0) {
    const ldns_rr* first = ldns_rr_list_rr(questions, 0);
    DnsQuestion question;
    question.name = dname_text(ldns_rr_owner(first));
    question.type = static_cast<std::uint16_t>(ldns_rr_get_type(first));
    question.type_text = reference_type_text(question.type);
    decoded.question = std::move(question);
  }
  // The answer and authority sections of a query are not read; the counts come from the header
  // either way, and additional records are never read.
  if (!decoded.is_response) return decoded;

  if (const ldns_rr_list* answers = ldns_pkt_answer(packet.get())) {
    const std::size_t count = ldns_rr_list_rr_count(answers);
    decoded.answers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      decoded.answers.push_back(describe_answer(ldns_rr_list_rr(answers, i)));
    }
  }
  if (const ldns_rr_list* authority = ldns_pkt_authority(packet.get())) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(authority); ++i) {
      if (auto entry = describe_authority(ldns_rr_list_rr(authority, i))) {
        decoded.authority.push_back(std::move(*entry));
      }
    }
  }
  return decoded;
}

}  // namespace ldns_reference

// The public entry point; everything else stays in ldns_reference.
Result<DnsMessage> decode_dns_message_with_ldns(std::span<const std::uint8_t> message) {
  return ldns_reference::decode(message);
}

}  // namespace mp::test

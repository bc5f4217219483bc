#include "modules/dns/dns_message.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <ldns/ldns.h>

#include "modules/dns/dns_wire.hpp"
#include "utils/ip_address.hpp"
#include "utils/ipv6_text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

constexpr std::size_t kMessageHeaderBytes = 12;

bool is_type_placeholder(std::string_view name) {
  if (!name.starts_with("TYPE") || name.size() == 4) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Types that only a question asks for (transfers and the meta-queries): the library's record
// table leaves them as placeholders, since no record carries them.
std::optional<std::string_view> question_only_type_name(std::uint16_t type) {
  switch (type) {
    case 251:
      return "IXFR";
    case 252:
      return "AXFR";
    case 253:
      return "MAILB";
    case 254:
      return "MAILA";
    case 255:
      return "ANY";
    default:
      return std::nullopt;
  }
}
// The type's mnemonic; none for a code without one.
std::optional<std::string_view> type_mnemonic(std::uint16_t type) {
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(type);
  // The library fills the gaps of its table up to 260 with "TYPE<code>" placeholders; those
  // codes have no mnemonic and are shown like any other unnamed code.
  if (descriptor != nullptr && descriptor->_name != nullptr &&
      !is_type_placeholder(descriptor->_name)) {
    return descriptor->_name;
  }
  return question_only_type_name(type);
}
std::string unnamed_type_text(std::uint16_t type) {
  return fmt::format("Unknown({})", type);
}
// A one-byte name (the root), type, class, time to live and data length.
constexpr std::size_t kMinRecordBytes = 11;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kTypeTsig = 250;

std::uint16_t message_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A message that cannot be read, with the wire-format library's text for it: a field cut short
// names its section.
std::unexpected<Error> wire_error(DnsWireStatus status, std::string_view section) {
  if (status == DnsWireStatus::kPacketOverflow) {
    return fail(fmt::format("{} section incomplete", section));
  }
  return fail(std::string(dns_wire_status_text(status)));
}

// The name at `at`, already read once without fault.
std::string name_text_at(std::span<const std::uint8_t> message, std::size_t at) {
  std::string text;
  read_dns_name(message, at, &text);
  return text;
}

// The data field `index` of a record as a name ("" when the record has no such field).
std::string field_name_text(std::span<const std::uint8_t> message, const DnsRecordView& rr,
                            std::size_t index) {
  if (index >= rr.field_count) return {};
  return name_text_at(message, rr.field_at[index]);
}

// The data field `index` of a record as a 16-bit number (0 when the record has no such field).
std::uint16_t field_u16(std::span<const std::uint8_t> message, const DnsRecordView& rr,
                        std::size_t index) {
  if (index >= rr.field_count) return 0;
  return message_be16(message, rr.field_at[index]);
}

// A TXT record from its raw character strings: each decoded as UTF-8 (invalid sequences
// replaced), joined by one space. The wire-format library's text would quote and escape them.
std::string txt_text(std::span<const std::uint8_t> message, const DnsRecordView& rr) {
  std::string out;
  std::size_t at = rr.data_at;
  for (std::uint32_t i = 0; i < rr.field_count; ++i) {
    const std::size_t length = message[at];
    if (i > 0) out += ' ';
    if (length > 0) {
      out += utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(message.data() + at + 1), length));
    }
    at += length + 1;
  }
  return out;
}

struct LdnsRecordFree {
  void operator()(ldns_rr* rr) const { ldns_rr_free(rr); }
};
using LdnsRecordPtr = std::unique_ptr<ldns_rr, LdnsRecordFree>;

// Every field of the record's data as the wire-format library writes it, joined by one space:
// the text of every type this module does not write itself (HTTPS, DS, RRSIG, unknown, ...).
std::string library_data_text(std::span<const std::uint8_t> message, const DnsRecordView& rr) {
  LdnsRecordPtr scratch(ldns_rr_new());
  if (scratch == nullptr) return {};
  ldns_rr_set_type(scratch.get(), static_cast<ldns_rr_type>(rr.type));
  std::size_t at = rr.data_length_at;
  // The reader has split these fields already without fault, as the library does.
  if (ldns_wire2rdf(scratch.get(), message.data(), message.size(), &at) != LDNS_STATUS_OK) {
    return {};
  }
  std::string out;
  for (std::size_t i = 0; i < ldns_rr_rd_count(scratch.get()); ++i) {
    if (i > 0) out += ' ';
    char* text = ldns_rdf2str(ldns_rr_rdf(scratch.get(), i));
    if (text != nullptr) {
      out += text;
      free(text);
    }
  }
  return out;
}

DnsAnswer describe_answer(std::span<const std::uint8_t> message, const DnsRecordView& rr) {
  DnsAnswer answer;
  answer.type = rr.type;
  // An answer's entry names a code without mnemonic by the word alone; the log lines keep the
  // code, as the question's type does (type_text).
  const auto mnemonic = type_mnemonic(answer.type);
  answer.type_text = mnemonic ? std::string(*mnemonic) : unnamed_type_text(answer.type);
  const std::string_view label = mnemonic.value_or("Unknown");
  if (rr.field_count == 0) {
    // The owner is only shown for a record without data.
    answer.owner = name_text_at(message, rr.owner_at);
    answer.has_data = false;
    answer.entry = fmt::format("{}:<no data>", label);
    return answer;
  }
  switch (answer.type) {
    case kTypeA: {
      // The layout's first field is the 4-byte address.
      const std::uint8_t* data = message.data() + rr.field_at[0];
      answer.address = format_ipv4({data[0], data[1], data[2], data[3]});
      answer.data_text = *answer.address;
      break;
    }
    case kTypeAaaa: {
      std::array<std::uint8_t, 16> address{};
      std::copy_n(message.data() + rr.field_at[0], address.size(), address.begin());
      answer.address = format_ipv6(address);
      answer.data_text = *answer.address;
      break;
    }
    case kTypeCname:
    case kTypeNs:
    case kTypePtr:
    case kTypeSoa:  // the primary name server only
      answer.data_text = field_name_text(message, rr, 0);
      break;
    case kTypeMx:
      answer.data_text = fmt::format("{} (Priority:{})", field_name_text(message, rr, 1),
                                     field_u16(message, rr, 0));
      break;
    case kTypeSrv:
      answer.data_text = fmt::format("{} (Priority:{} Weight:{} Port:{})",
                                     field_name_text(message, rr, 3), field_u16(message, rr, 0),
                                     field_u16(message, rr, 1), field_u16(message, rr, 2));
      break;
    case kTypeTxt:
      answer.data_text = txt_text(message, rr);
      break;
    default:
      answer.data_text = library_data_text(message, rr);
      break;
  }
  answer.entry.reserve(label.size() + 1 + answer.data_text.size());
  answer.entry = label;
  answer.entry += ':';
  answer.entry += answer.data_text;
  return answer;
}

std::optional<std::string> describe_authority(std::span<const std::uint8_t> message,
                                              const DnsRecordView& rr) {
  if (rr.field_count == 0) return std::nullopt;
  if (rr.type == kTypeNs) return "Authority-NS:" + field_name_text(message, rr, 0);
  if (rr.type == kTypeSoa) return "Authority-SOA:" + field_name_text(message, rr, 0);
  return fmt::format("Authority-{}:{}", dns_type_text(rr.type), library_data_text(message, rr));
}

}  // namespace

std::string dns_type_text(std::uint16_t type) {
  if (const auto mnemonic = type_mnemonic(type)) return std::string(*mnemonic);
  return unnamed_type_text(type);
}

std::string dns_response_code_text(std::uint8_t rcode) {
  switch (rcode) {
    case 0:
      return "Success";
    case 1:
      return "Format error";
    case 2:
      return "Server failure";
    case 3:
      return "Domain not found";
    case 4:
      return "Not implemented";
    case 5:
      return "Refused";
    default:
      return "Other error";
  }
}

std::string dns_rcode_name(std::uint8_t rcode) {
  static constexpr std::array<const char*, 11> kNames = {
      "NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMPL", "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode < kNames.size()) return kNames[rcode];
  return fmt::format("RCODE{}", rcode);
}

Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> message) {
  if (message.size() < kMessageHeaderBytes) return fail("message shorter than its 12-byte header");
  DnsMessage decoded;
  decoded.id = message_be16(message, 0);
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

  // One pass: a record's texts are made as it is read, and a message that cannot be read to
  // its last announced record is refused whole. Every record takes at least 11 bytes, so a
  // count larger than the message can hold reserves nothing for the records it lacks.
  std::size_t at = kMessageHeaderBytes;
  DnsRecordView rr;
  for (std::uint16_t i = 0; i < decoded.question_count; ++i) {
    std::string name;
    const DnsWireStatus status = read_dns_record(message, at, true, rr, i == 0 ? &name : nullptr);
    if (status != DnsWireStatus::kOk) return wire_error(status, "question");
    if (i == 0) {
      decoded.question.emplace();
      decoded.question->name = std::move(name);
      decoded.question->type = rr.type;
      decoded.question->type_text = dns_type_text(rr.type);
    }
  }
  if (decoded.is_response) {
    decoded.answers.reserve(
        std::min<std::size_t>(decoded.answer_count, (message.size() - at) / kMinRecordBytes));
  }
  for (std::uint16_t i = 0; i < decoded.answer_count; ++i) {
    const DnsWireStatus status = read_dns_record(message, at, false, rr);
    if (status != DnsWireStatus::kOk) return wire_error(status, "answer");
    if (decoded.is_response) decoded.answers.push_back(describe_answer(message, rr));
  }
  for (std::uint16_t i = 0; i < decoded.authority_count; ++i) {
    const DnsWireStatus status = read_dns_record(message, at, false, rr);
    if (status != DnsWireStatus::kOk) return wire_error(status, "authority");
    if (!decoded.is_response) continue;
    if (auto entry = describe_authority(message, rr)) {
      decoded.authority.push_back(std::move(*entry));
    }
  }
  // A TSIG record is taken out of the additional section and the section's count lowered by
  // one while it is read: one record fewer is read after it.
  std::uint16_t additional_left = decoded.additional_count;
  for (std::uint16_t i = 0; i < additional_left; ++i) {
    const DnsWireStatus status = read_dns_record(message, at, false, rr);
    if (status != DnsWireStatus::kOk) return wire_error(status, "additional");
    if (rr.type == kTypeTsig) --additional_left;
  }
  return decoded;
}

}  // namespace mp

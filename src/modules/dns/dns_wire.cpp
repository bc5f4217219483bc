#include "modules/dns/dns_wire.hpp"

#include <algorithm>

#include <ldns/ldns.h>

namespace mp {
namespace {

constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameBytes = 255;
constexpr unsigned kMaxPointers = 65535;
constexpr std::uint8_t kPointerMark = 0xC0;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

bool needs_escape(std::uint8_t c) {
  return c == '.' || c == ';' || c == '(' || c == ')' || c < 0x21 || c > 0x7E;
}

void append_label_text(const std::uint8_t* label, std::size_t length, std::string& out) {
  const auto* first = reinterpret_cast<const char*>(label);
  if (std::none_of(label, label + length, needs_escape)) {
    // Nearly every label: copied whole.
    out.append(first, length);
    out += '.';
    return;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t c = label[i];
    if (!needs_escape(c)) {
      out += static_cast<char>(c);
    } else if (c == '.' || c == ';' || c == '(' || c == ')') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      const char escaped[4] = {'\\', static_cast<char>('0' + c / 100),
                               static_cast<char>('0' + c / 10 % 10),
                               static_cast<char>('0' + c % 10)};
      out.append(escaped, sizeof escaped);
    }
  }
  out += '.';
}

// The bytes a data field of this kind takes at `at`, as the library counts them; 0 for a
// name (read apart) and for a kind that takes nothing. `at` is inside the data.
DnsWireStatus field_length(ldns_rdf_type kind, std::span<const std::uint8_t> message,
                           std::size_t at, std::size_t end, std::size_t& length) {
  switch (kind) {
    case LDNS_RDF_TYPE_DNAME:
      length = 0;
      break;
    case LDNS_RDF_TYPE_CLASS:
    case LDNS_RDF_TYPE_ALG:
    case LDNS_RDF_TYPE_CERTIFICATE_USAGE:
    case LDNS_RDF_TYPE_SELECTOR:
    case LDNS_RDF_TYPE_MATCHING_TYPE:
    case LDNS_RDF_TYPE_INT8:
      length = 1;
      break;
    case LDNS_RDF_TYPE_TYPE:
    case LDNS_RDF_TYPE_INT16:
    case LDNS_RDF_TYPE_CERT_ALG:
      length = 2;
      break;
    case LDNS_RDF_TYPE_TIME:
    case LDNS_RDF_TYPE_INT32:
    case LDNS_RDF_TYPE_A:
    case LDNS_RDF_TYPE_PERIOD:
      length = 4;
      break;
    case LDNS_RDF_TYPE_TSIGTIME:
    case LDNS_RDF_TYPE_EUI48:
      length = 6;
      break;
    case LDNS_RDF_TYPE_ILNP64:
    case LDNS_RDF_TYPE_EUI64:
      length = 8;
      break;
    case LDNS_RDF_TYPE_AAAA:
      length = 16;
      break;
    case LDNS_RDF_TYPE_STR:
    case LDNS_RDF_TYPE_NSEC3_SALT:
    case LDNS_RDF_TYPE_TAG:
    case LDNS_RDF_TYPE_B32_EXT:
    case LDNS_RDF_TYPE_NSEC3_NEXT_OWNER:
      // A length byte, then that many bytes.
      length = std::size_t{message[at]} + 1;
      break;
    case LDNS_RDF_TYPE_INT16_DATA:
      if (at + 2 > end) return DnsWireStatus::kPacketOverflow;
      length = std::size_t{be16(message, at)} + 2;
      break;
    case LDNS_RDF_TYPE_HIP:
      if (at + 4 > end) return DnsWireStatus::kPacketOverflow;
      length = std::size_t{message[at]} + std::size_t{be16(message, at + 2)} + 4;
      break;
    default:
      // Every other kind runs to the end of the data.
      length = end - at;
      break;
  }
  return DnsWireStatus::kOk;
}

// Splits the record's data into fields by the library's layout for its type. `at` stands on
// the data length and ends where the library stops reading.
DnsWireStatus read_record_data(std::span<const std::uint8_t> message, std::size_t& at,
                               DnsRecordView& record) {
  const std::size_t size = message.size();
  if (at + 2 > size) return DnsWireStatus::kPacketOverflow;
  record.data_length_at = at;
  const std::size_t data_length = be16(message, at);
  at += 2;
  if (at + data_length > size) return DnsWireStatus::kPacketOverflow;
  record.data_at = at;
  record.data_end = at + data_length;

  const ldns_rr_descriptor* layout = ldns_rr_descript(record.type);
  const bool open_ended = layout->_variable != LDNS_RDF_TYPE_NONE;
  const std::size_t max_fields = open_ended ? ~0u : layout->_maximum;
  // The field index is a byte, and wraps for a long open-ended layout: so the library's.
  std::uint8_t index = 0;
  while (at < record.data_end && index < max_fields) {
    const ldns_rdf_type kind =
        index < layout->_maximum ? layout->_wireformat[index] : layout->_variable;
    const std::size_t field_at = at;
    bool made = false;
    if (kind == LDNS_RDF_TYPE_DNAME) {
      const DnsWireStatus status = read_dns_name(message, at);
      if (status != DnsWireStatus::kOk) return status;
      made = true;
    } else {
      std::size_t length = 0;
      const DnsWireStatus status = field_length(kind, message, at, record.data_end, length);
      if (status != DnsWireStatus::kOk) return status;
      if (length > 0) {
        if (at + length > record.data_end) return DnsWireStatus::kPacketOverflow;
        at += length;
        made = true;
      }
    }
    if (made) {
      if (record.field_count < DnsRecordView::kKeptFields) {
        record.field_at[record.field_count] = field_at;
      }
      ++record.field_count;
    }
    ++index;
  }
  return DnsWireStatus::kOk;
}

}  // namespace

std::string_view dns_wire_status_text(DnsWireStatus status) {
  switch (status) {
    case DnsWireStatus::kOk:
      return "All OK";
    case DnsWireStatus::kPacketOverflow:
      return "Packet size overflow";
    case DnsWireStatus::kLabelOverflow:
      return "Label length overflow";
    case DnsWireStatus::kNameOverflow:
      return "Domainname length overflow";
    case DnsWireStatus::kInvalidPointer:
      return "Invalid compression pointer";
  }
  return "Unknown error";
}

DnsWireStatus read_dns_name(std::span<const std::uint8_t> message, std::size_t& at,
                            std::string* text) {
  const std::size_t size = message.size();
  if (at >= size) return DnsWireStatus::kPacketOverflow;
  const std::size_t text_start = text != nullptr ? text->size() : 0;
  std::size_t name_bytes = 0;  // the uncompressed name so far, without its root label
  std::size_t resume_at = 0;   // past the first pointer, once one is followed
  unsigned pointers = 0;
  std::size_t label = message[at];
  while (label > 0) {
    // More pointers in a row than the message has bytes visit one twice: they loop until the
    // pointer limit refuses them, so refuse them now.
    std::size_t chain = 0;
    while (label >= kPointerMark) {
      if (resume_at == 0) resume_at = at + 2;
      ++pointers;
      if (at + 2 > size) return DnsWireStatus::kPacketOverflow;
      const std::size_t target = be16(message, at) & 0x3FFF;
      if (target == 0 || target >= size || pointers > kMaxPointers || ++chain > size) {
        return DnsWireStatus::kInvalidPointer;
      }
      at = target;
      label = message[at];
    }
    if (label == 0) break;
    if (label > kMaxLabelBytes) return DnsWireStatus::kLabelOverflow;
    if (at + 1 + label > size) return DnsWireStatus::kLabelOverflow;
    if (name_bytes + 1 > kMaxNameBytes) return DnsWireStatus::kNameOverflow;
    ++name_bytes;
    ++at;
    if (name_bytes + label > kMaxNameBytes) return DnsWireStatus::kNameOverflow;
    if (text != nullptr) append_label_text(message.data() + at, label, *text);
    name_bytes += label;
    at += label;
    // At the message's end the last length stays, and the check above refuses it.
    if (at < size) label = message[at];
  }
  at = resume_at != 0 ? resume_at : at + 1;
  if (name_bytes >= kMaxNameBytes) return DnsWireStatus::kNameOverflow;
  if (text != nullptr && text->size() == text_start) *text += '.';
  return DnsWireStatus::kOk;
}

DnsWireStatus read_dns_record(std::span<const std::uint8_t> message, std::size_t& at, bool question,
                              DnsRecordView& record, std::string* owner_text) {
  record = DnsRecordView{};
  record.owner_at = at;
  const DnsWireStatus status = read_dns_name(message, at, owner_text);
  if (status != DnsWireStatus::kOk) return status;
  if (at + 4 > message.size()) return DnsWireStatus::kPacketOverflow;
  record.type = be16(message, at);
  record.klass = be16(message, at + 2);
  at += 4;
  if (question) return DnsWireStatus::kOk;
  // The time to live is not shown.
  if (at + 4 > message.size()) return DnsWireStatus::kPacketOverflow;
  at += 4;
  return read_record_data(message, at, record);
}

}  // namespace mp

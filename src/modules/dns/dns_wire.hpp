#pragma once

// The DNS module's reader of wire-format messages: names (with compression pointers), records
// and the bounds of their data fields, read in place without copying or allocating.
//
// It accepts and refuses exactly what the wire-format library (libldns) accepts and refuses,
// and leaves the read position where the library leaves it, quirks included: the decoder's
// texts and errors were the library's before this reader existed, and stay the same.
//   - A record's data is split into fields by the library's table of record layouts; a record
//     whose data is longer than its layout takes resumes reading at the end of the last field
//     (inside the data), and a name inside the data may run past the data's end.
//   - Pointers may point forward; a chain of pointers is refused after 65535 of them.
//   - A TSIG record in the additional section shortens that section by one record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mp {

enum class DnsWireStatus {
  kOk,
  kPacketOverflow,  // a field runs past the message or the record's data
  kLabelOverflow,   // a label longer than 63 bytes or running past the message
  kNameOverflow,    // a name longer than 255 bytes
  kInvalidPointer,  // a pointer to offset 0, past the message, or one of too many
};

// The library's text for a status ("Invalid compression pointer", ...).
std::string_view dns_wire_status_text(DnsWireStatus status);

// Reads the name at `at` and moves `at` past it as it stands in the message (past the first
// pointer when there is one). When `text` is given, the name's text is appended to it as the
// library writes names: "example.com.", "." for the root, ".", ";", "(", ")" in a label
// escaped with a backslash and bytes outside printable ASCII as \DDD.
DnsWireStatus read_dns_name(std::span<const std::uint8_t> message, std::size_t& at,
                            std::string* text = nullptr);

// One record as read: where its parts stand in the message.
struct DnsRecordView {
  std::size_t owner_at = 0;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  // Outside the question section: where the data length stands, and the data's bounds.
  std::size_t data_length_at = 0;
  std::size_t data_at = 0;
  std::size_t data_end = 0;
  // How many data fields the library makes of the data, and where the first few start.
  std::uint32_t field_count = 0;
  static constexpr std::size_t kKeptFields = 4;
  std::array<std::size_t, kKeptFields> field_at{};
};

// Reads the record at `at` (a question: owner, type and class only) and moves `at` past it.
// When `owner_text` is given, the owner's text is appended to it.
DnsWireStatus read_dns_record(std::span<const std::uint8_t> message, std::size_t& at, bool question,
                              DnsRecordView& record, std::string* owner_text = nullptr);

}  // namespace mp

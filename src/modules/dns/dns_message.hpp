#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace mp {

// One answer record as the DNS module shows it.
struct DnsAnswer {
  std::uint16_t type = 0;
  std::string type_text;  // as dns_type_text gives it
  std::string owner;      // the owner name, with its trailing dot (records without data only)
  bool has_data = true;   // false for a record without data
  // "A:192.0.2.1", "MX:mail.example. (Priority:10)", "HTTPS:1 . alpn=h2", ... ("{type}:<no data>"
  // for a record without data); a code without mnemonic is "Unknown" here ("Unknown:\# 2 abcd").
  std::string entry;
  // A and AAAA: the address text (dotted decimal, RFC 5952).
  std::optional<std::string> address;
  // The record data's text after the "{type}:" prefix.
  std::string data_text;
};

struct DnsQuestion {
  std::string name;  // labels joined by ".", ending with "."
  std::uint16_t type = 0;
  std::string type_text;
};

// A decoded message. The four counts are the header's own, as sent: the decoder keeps the EDNS
// record out of its additional section, and a message may announce more than it holds.
struct DnsMessage {
  std::uint16_t id = 0;
  bool is_response = false;
  std::uint8_t opcode = 0;
  std::uint8_t rcode = 0;
  std::uint16_t question_count = 0;
  std::uint16_t answer_count = 0;
  std::uint16_t authority_count = 0;
  std::uint16_t additional_count = 0;
  std::optional<DnsQuestion> question;  // the first question
  // Responses only: every answer in order, and one entry per authority record with data
  // ("Authority-NS:...", "Authority-SOA:...", "Authority-{type}:{data}").
  std::vector<DnsAnswer> answers;
  std::vector<std::string> authority;
};

// Decodes one whole DNS message, read in place by the module's own reader (dns_wire). Bytes
// after the last record are accepted. Refuses an opcode other than 0, 2, 4 and 5 ("unknown
// OpCode: {}"), and any message that is cut short, holds a compression pointer to nowhere or in
// a loop, or bad record lengths, with the wire-format library's text for it ("answer section
// incomplete", "Invalid compression pointer", ...). Record data of the types this module does
// not write itself is written by the library. Memory stays bounded by the message's own size.
Result<DnsMessage> decode_dns_message(std::span<const std::uint8_t> message);

// A record type's mnemonic ("A", "AAAA", "HTTPS", ...), or "Unknown(N)" for a code without one.
std::string dns_type_text(std::uint16_t type);

// The header's response code as the DNS module records it: "Success", "Format error", "Server
// failure", "Domain not found", "Not implemented", "Refused", else "Other error".
std::string dns_response_code_text(std::uint8_t rcode);

// The code's usual short name (NOERROR, NXDOMAIN, ...), for the log.
std::string dns_rcode_name(std::uint8_t rcode);

}  // namespace mp

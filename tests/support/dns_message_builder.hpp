#pragma once

// Builds DNS messages for the tests and benchmarks, record by record, names written out in full
// unless a test hands in its own wire bytes (compression pointers, loops).
//
//   DnsMessageBuilder().id(7).response().question("example.com", 1)
//       .answer(dns_name("example.com"), 1, a_rdata("192.0.2.1")).bytes()

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mp::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDnsA = 1;
inline constexpr std::uint16_t kDnsNs = 2;
inline constexpr std::uint16_t kDnsCname = 5;
inline constexpr std::uint16_t kDnsSoa = 6;
inline constexpr std::uint16_t kDnsPtr = 12;
inline constexpr std::uint16_t kDnsMx = 15;
inline constexpr std::uint16_t kDnsTxt = 16;
inline constexpr std::uint16_t kDnsAaaa = 28;
inline constexpr std::uint16_t kDnsSrv = 33;
inline constexpr std::uint16_t kDnsOpt = 41;
inline constexpr std::uint16_t kDnsHttps = 65;

// "example.com" as length-prefixed labels ending with the root label; "" is the root alone.
Bytes dns_name(std::string_view name);

Bytes a_rdata(std::string_view dotted);
Bytes aaaa_rdata(std::string_view text);
Bytes name_rdata(std::string_view name);
Bytes mx_rdata(std::uint16_t preference, std::string_view exchange);
Bytes srv_rdata(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                std::string_view target);
Bytes soa_rdata(std::string_view primary, std::string_view mailbox);
// Each string as one character string (length byte, then the bytes as given).
Bytes txt_rdata(const std::vector<std::string>& strings);

class DnsMessageBuilder {
 public:
  DnsMessageBuilder& id(std::uint16_t value);
  DnsMessageBuilder& flags(std::uint16_t value);
  // QR set, recursion desired and available, the given response code.
  DnsMessageBuilder& response(std::uint8_t rcode = 0);
  DnsMessageBuilder& opcode(std::uint8_t value);
  DnsMessageBuilder& question(std::string_view name, std::uint16_t type);
  DnsMessageBuilder& answer(Bytes owner, std::uint16_t type, Bytes rdata);
  DnsMessageBuilder& authority(Bytes owner, std::uint16_t type, Bytes rdata);
  DnsMessageBuilder& additional(Bytes owner, std::uint16_t type, Bytes rdata);
  // An EDNS OPT record in the additional section.
  DnsMessageBuilder& edns();
  // Header counts as written, in place of the real ones (qd, an, ns, ar).
  DnsMessageBuilder& counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar);
  // Bytes after the last record.
  DnsMessageBuilder& trailing(Bytes bytes);

  Bytes bytes() const;

 private:
  struct Record {
    Bytes owner;
    std::uint16_t type;
    std::uint16_t klass;
    Bytes rdata;
  };
  std::uint16_t id_ = 0x1A2B;
  std::uint16_t flags_ = 0x0100;
  Bytes questions_;
  std::uint16_t question_count_ = 0;
  std::vector<Record> answers_, authority_, additional_;
  std::optional<std::vector<std::uint16_t>> counts_;
  Bytes trailing_;
};

}  // namespace mp::test

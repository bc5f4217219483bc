/*
 * Encodes DNS messages in wire form for tests: free functions turn names and addresses into label
 * and rdata bytes, and DnsMessageBuilder collects header fields, questions and records through
 * chained setters. bytes() then writes the header, the counts, the questions, the answer,
 * authority and additional records and any trailing bytes, in that order. Names are never
 * compressed, and every record gets TTL 3600.
 */
#include "dns_message_builder.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace mp::test {
namespace {

// Big-endian, high byte first: 0x1A2B becomes 1A 2B.
void put_dns16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put_dns_record(Bytes& out, const Bytes& owner, std::uint16_t type, std::uint16_t klass,
                const Bytes& rdata) {
  out.insert(out.end(), owner.begin(), owner.end());
  put_dns16(out, type);
  put_dns16(out, klass);
  for (std::uint8_t b : {0, 0, 0x0E, 0x10}) out.push_back(b);  // TTL 3600
  put_dns16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

}  // namespace

// Each dot-separated label is written as its length and then its bytes, so "example.com" gives 7
// example 3 com 0. A trailing dot ends the loop without an empty label, so "a." and "a" both give
// 1 a 0.
Bytes dns_name(std::string_view name) {
  Bytes out;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

Bytes a_rdata(std::string_view dotted) {
  Bytes out(4);
  // inet_pton writes the four address bytes in network order straight into the buffer; text it
  // cannot parse throws.
  if (inet_pton(AF_INET, std::string(dotted).c_str(), out.data()) != 1) {
    throw std::invalid_argument("bad IPv4 text");
  }
  return out;
}

Bytes aaaa_rdata(std::string_view text) {
  Bytes out(16);
  if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) {
    throw std::invalid_argument("bad IPv6 text");
  }
  return out;
}

Bytes name_rdata(std::string_view name) {
  return dns_name(name);
}

Bytes mx_rdata(std::uint16_t preference, std::string_view exchange) {
  Bytes out;
  put_dns16(out, preference);
  const auto name = dns_name(exchange);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Bytes srv_rdata(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                std::string_view target) {
  Bytes out;
  put_dns16(out, priority);
  put_dns16(out, weight);
  put_dns16(out, port);
  const auto name = dns_name(target);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Bytes soa_rdata(std::string_view primary, std::string_view mailbox) {
  Bytes out = dns_name(primary);
  const auto mail = dns_name(mailbox);
  out.insert(out.end(), mail.begin(), mail.end());
  // Each of the five 32-bit fields gets the same value, 3600.
  for (int i = 0; i < 5; ++i) {  // serial, refresh, retry, expire, minimum
    for (std::uint8_t b : {0, 0, 0x0E, 0x10}) out.push_back(b);
  }
  return out;
}

Bytes txt_rdata(const std::vector<std::string>& strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

DnsMessageBuilder& DnsMessageBuilder::id(std::uint16_t value) {
  id_ = value;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::flags(std::uint16_t value) {
  flags_ = value;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::response(std::uint8_t rcode) {
  // Replaces every flag, the opcode included, and keeps only the low four bits of rcode: rcode 3
  // gives 0x8183.
  flags_ = static_cast<std::uint16_t>(0x8180 | (rcode & 0x0F));
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::opcode(std::uint8_t value) {
  // The opcode sits in bits 11 to 14 and the other flags are kept: opcode 4 on the default 0x0100
  // gives 0x2100. Call this after response(), which would overwrite it.
  flags_ = static_cast<std::uint16_t>((flags_ & ~0x7800) | ((value & 0x0F) << 11));
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::question(std::string_view name, std::uint16_t type) {
  const auto wire = dns_name(name);
  questions_.insert(questions_.end(), wire.begin(), wire.end());
  put_dns16(questions_, type);
  // Class 1 (IN); question_count_ is tracked separately because questions_ holds only the
  // concatenated bytes.
  put_dns16(questions_, 1);
  ++question_count_;
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::answer(Bytes owner, std::uint16_t type, Bytes rdata) {
  answers_.push_back({std::move(owner), type, 1, std::move(rdata)});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::authority(Bytes owner, std::uint16_t type, Bytes rdata) {
  authority_.push_back({std::move(owner), type, 1, std::move(rdata)});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::additional(Bytes owner, std::uint16_t type, Bytes rdata) {
  additional_.push_back({std::move(owner), type, 1, std::move(rdata)});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::edns() {
  // OPT record with a root owner, a class field that carries the UDP payload size 1232, and empty
  // rdata.
  additional_.push_back({Bytes{0}, kDnsOpt, 1232, {}});
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::counts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                                             std::uint16_t ar) {
  // These replace the computed counts in bytes(), so a test can write a header that disagrees with
  // the sections.
  counts_ = std::vector<std::uint16_t>{qd, an, ns, ar};
  return *this;
}

DnsMessageBuilder& DnsMessageBuilder::trailing(Bytes bytes) {
  trailing_ = std::move(bytes);
  return *this;
}

Bytes DnsMessageBuilder::bytes() const {
  Bytes out;
  put_dns16(out, id_);
  put_dns16(out, flags_);
  // The counts default to the real ones, cast to 16 bits.
  const std::vector<std::uint16_t> counts =
      counts_
          ? *counts_
          : std::vector<std::uint16_t>{question_count_, static_cast<std::uint16_t>(answers_.size()),
                                       static_cast<std::uint16_t>(authority_.size()),
                                       static_cast<std::uint16_t>(additional_.size())};
  for (auto count : counts) put_dns16(out, count);
  out.insert(out.end(), questions_.begin(), questions_.end());
  // Records are written as answer, authority, additional, matching the order of the counts after
  // the question count.
  for (const auto* section : {&answers_, &authority_, &additional_}) {
    for (const auto& r : *section) put_dns_record(out, r.owner, r.type, r.klass, r.rdata);
  }
  out.insert(out.end(), trailing_.begin(), trailing_.end());
  return out;
}

}  // namespace mp::test

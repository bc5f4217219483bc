/*
 * Each builder call only records a Layer and returns *this for chaining. Nothing is checked or
 * encoded until bytes(), which walks the layers from last to first. For each layer it writes that
 * layer's header, then appends the bytes already built for the layers inside it. That order lets a
 * header read its payload size and the kind of the layer right inside it, unless the layer holds
 * an override in `field`.
 */
#include "support/frame_builder.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace mp::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Network byte order puts the high byte first, so 0x86DD is written as 0x86, 0xDD.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Overwrites two bytes already pushed, for the checksum that is only known once the whole header
// is written.
void set16(Bytes& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// N is 4 for IPv4 and 16 for IPv6, the size inet_pton writes for that family. Text it rejects
// throws instead of producing a frame.
template <std::size_t N>
void put_address(Bytes& out, int family, const std::string& text) {
  std::uint8_t address[N];
  if (inet_pton(family, text.c_str(), address) != 1) {
    throw std::invalid_argument("not an address: " + text);
  }
  out.insert(out.end(), address, address + N);
}

// One's-complement sum of the header's 16-bit words, taken while the checksum field is still zero.
// Carries above 16 bits are folded back in, so 0x1A2B3 becomes 0xA2B3 + 0x1 = 0xA2B4, and the
// result is inverted.
std::uint16_t ipv4_checksum(const Bytes& header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Each dot-separated label is written as its length byte followed by its characters, and a zero
// byte ends the name: example.com gives 7, example, 3, com, 0, which is 13 bytes.
Bytes encode_name(const std::string& name) {
  Bytes out;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

}  // namespace

Frame& Frame::eth(const MacAddress& src, const MacAddress& dst,
                  std::optional<std::uint16_t> ether_type) {
  Layer layer;
  layer.kind = Kind::kEth;
  layer.src_mac = src;
  layer.dst_mac = dst;
  layer.field = ether_type;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::vlan(std::uint16_t id) {
  Layer layer;
  layer.kind = Kind::kVlan;
  layer.field = id;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::ipv4(const std::string& src, const std::string& dst, std::uint8_t ihl,
                   std::optional<std::uint16_t> total_length) {
  Layer layer;
  layer.kind = Kind::kIpv4;
  layer.src_ip = src;
  layer.dst_ip = dst;
  layer.words = ihl;
  layer.field = total_length;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::ipv6(const std::string& src, const std::string& dst,
                   std::optional<std::uint16_t> payload_length) {
  Layer layer;
  layer.kind = Kind::kIpv6;
  layer.src_ip = src;
  layer.dst_ip = dst;
  layer.field = payload_length;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::ipv6_extension(std::uint8_t kind, std::uint8_t units) {
  Layer layer;
  layer.kind = Kind::kIpv6Ext;
  layer.words = units;
  layer.ext_kind = kind;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::udp(std::uint16_t src_port, std::uint16_t dst_port) {
  Layer layer;
  layer.kind = Kind::kUdp;
  layer.src_port = src_port;
  layer.dst_port = dst_port;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::tcp(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t data_offset) {
  Layer layer;
  layer.kind = Kind::kTcp;
  layer.src_port = src_port;
  layer.dst_port = dst_port;
  layer.words = data_offset;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::dns(const DnsHeader& header) {
  Layer layer;
  layer.kind = Kind::kDns;
  layer.dns = header;
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::payload(std::size_t size, std::uint8_t fill) {
  Layer layer;
  layer.kind = Kind::kRaw;
  layer.raw = Bytes(size, fill);
  layers_.push_back(std::move(layer));
  return *this;
}
Frame& Frame::raw(std::vector<std::uint8_t> bytes) {
  Layer layer;
  layer.kind = Kind::kRaw;
  layer.raw = std::move(bytes);
  layers_.push_back(std::move(layer));
  return *this;
}

// Built from the innermost layer outwards, so each layer knows the bytes it carries and the
// kind of the layer right inside it.
std::vector<std::uint8_t> Frame::bytes() const {
  // `inner` holds the bytes of every layer already built, that is, all layers after the current
  // one. `inside` points at the layer built last and is null before the first.
  Bytes inner;
  const Layer* inside = nullptr;

  // Gives the ether type for eth and vlan from the layer inside: 0 when nothing follows, or when
  // what follows is not IPv4, IPv6 or VLAN.
  auto ether_type_of = [](const Layer* layer) -> std::uint16_t {
    if (layer == nullptr) return 0;
    switch (layer->kind) {
      case Kind::kIpv4:
        return kEtherIpv4;
      case Kind::kIpv6:
        return kEtherIpv6;
      case Kind::kVlan:
        return kEtherVlan;
      default:
        return 0;
    }
  };
  // Gives the IP protocol or next-header value from the layer inside: 17 for UDP, 6 for TCP, an
  // extension's own type, otherwise 59.
  auto protocol_of = [](const Layer* layer) -> std::uint8_t {
    if (layer == nullptr) return 59;  // no next header
    switch (layer->kind) {
      case Kind::kUdp:
        return 17;
      case Kind::kTcp:
        return 6;
      case Kind::kIpv6Ext:
        return layer->ext_kind;
      default:
        return 59;
    }
  };

  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    Bytes out;
    const Layer& layer = *it;
    switch (layer.kind) {
      case Kind::kEth:
        out.insert(out.end(), layer.dst_mac.begin(), layer.dst_mac.end());
        out.insert(out.end(), layer.src_mac.begin(), layer.src_mac.end());
        // An explicit ether type wins even when it does not match the next layer.
        put16(out, layer.field.value_or(ether_type_of(inside)));
        break;
      case Kind::kVlan:
        // Only the 12 id bits are kept and the priority bits stay zero, so id 0x1005 is written as
        // 0x0005. The second word is the type of what follows the tag.
        put16(out, *layer.field & 0x0FFF);
        put16(out, ether_type_of(inside));
        break;
      case Kind::kIpv4: {
        const std::size_t header_bytes = std::size_t{layer.words} * 4;
        out = {static_cast<std::uint8_t>(0x40 | (layer.words & 0x0F)), 0};
        // The computed total length counts at least the 20 fixed bytes plus everything inside.
        // With IHL 5, UDP and the default DNS question (12 + 13 + 4 = 29 bytes), that is 20 + 8 +
        // 29 = 57.
        put16(out, layer.field.value_or(static_cast<std::uint16_t>(
                       std::max<std::size_t>(header_bytes, 20) + inner.size())));
        put16(out, 0x0001);  // identification
        put16(out, 0x4000);  // don't fragment
        out.push_back(64);
        out.push_back(protocol_of(inside));
        put16(out, 0);  // checksum, below
        put_address<4>(out, AF_INET, layer.src_ip);
        put_address<4>(out, AF_INET, layer.dst_ip);
        // An IHL above 5 pads the options with zero bytes, 6 giving 24 bytes. The padding must
        // come before the checksum, which covers the whole header.
        if (header_bytes > out.size()) out.resize(header_bytes, 0);
        set16(out, 10, ipv4_checksum(out));
        break;
      }
      case Kind::kIpv6:
        out = {0x60, 0, 0, 0};
        // The payload length counts everything after the 40 fixed bytes, extension headers
        // included.
        put16(out, layer.field.value_or(static_cast<std::uint16_t>(inner.size())));
        out.push_back(protocol_of(inside));
        out.push_back(64);
        put_address<16>(out, AF_INET6, layer.src_ip);
        put_address<16>(out, AF_INET6, layer.dst_ip);
        break;
      case Kind::kIpv6Ext:
        // Next header, then the length in 8-byte units beyond the first 8, so units 1 makes a
        // 16-byte header.
        out = {protocol_of(inside), layer.words};
        out.resize(8 + 8 * std::size_t{layer.words}, 0);
        break;
      case Kind::kUdp:
        put16(out, layer.src_port);
        put16(out, layer.dst_port);
        // The UDP length covers its own 8 bytes and the payload: 8 + 29 = 37 for the default DNS
        // question.
        put16(out, static_cast<std::uint16_t>(8 + inner.size()));
        put16(out, 0);  // no checksum: the data plane never checks it
        break;
      case Kind::kTcp: {
        put16(out, layer.src_port);
        put16(out, layer.dst_port);
        out.insert(out.end(), {0, 0, 0, 1, 0, 0, 0, 0});  // sequence, acknowledgement
        // The data offset sits in the upper four bits of this byte, so 5 gives 0x50.
        out.push_back(static_cast<std::uint8_t>(layer.words << 4));
        out.push_back(inner.empty() ? 0x02 : 0x18);  // SYN, or PSH+ACK with data
        put16(out, 0xFFFF);                          // window
        put16(out, 0);                               // checksum
        put16(out, 0);                               // urgent pointer
        const std::size_t header_bytes = std::size_t{layer.words} * 4;
        if (header_bytes > out.size()) out.resize(header_bytes, 0);
        // DNS over TCP carries a 2-byte length before the message. At this point `inner` is the
        // DNS bytes alone, so 29 bytes get the prefix 0x00 0x1D, and the TCP header lands before
        // that prefix.
        if (inside != nullptr && inside->kind == Kind::kDns) {
          Bytes prefix;
          put16(prefix, static_cast<std::uint16_t>(inner.size()));
          inner.insert(inner.begin(), prefix.begin(), prefix.end());
        }
        break;
      }
      case Kind::kDns: {
        const DnsHeader& h = layer.dns;
        for (std::uint16_t field :
             {h.id, h.flags, h.questions, h.answers, h.authority, h.additional}) {
          put16(out, field);
        }
        // With an empty question only the 12-byte header is written, whatever the questions count
        // says.
        if (!h.question.empty()) {
          Bytes name = encode_name(h.question);
          out.insert(out.end(), name.begin(), name.end());
          put16(out, 1);  // type A
          put16(out, 1);  // class IN
        }
        break;
      }
      case Kind::kRaw:
        out = layer.raw;
        break;
    }
    // `inside` points into layers_, which bytes() never changes, so it stays valid for the next,
    // outer layer.
    out.insert(out.end(), inner.begin(), inner.end());
    inner = std::move(out);
    inside = &layer;
  }
  return inner;
}

// A first octet of 0x02 marks a locally administered unicast address, so the test addresses differ
// only in their last byte.
MacAddress mac(std::uint8_t last) {
  return {0x02, 0x00, 0x00, 0x00, 0x00, last};
}

}  // namespace mp::test

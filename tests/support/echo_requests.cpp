#include "support/echo_requests.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.hpp"

namespace mp::test {
namespace {

// A request not at the host side this long after ping ended never comes: a neighbour resolution
// gives up after three tries a second apart and drops what it held, and nothing else holds a
// request that long. Only a lost request waits this out.
constexpr std::chrono::seconds kLostAfter{10};

// A classic filter, run on each frame from its Ethernet header, that keeps the unfragmented IPv4
// echo requests of `ip_length` bytes from `from` to `to`.
std::vector<sock_filter> echo_request_filter(std::uint32_t from, std::uint32_t to,
                                             std::uint16_t ip_length) {
  constexpr std::uint8_t kKeep = 15;
  constexpr std::uint8_t kDrop = 16;
  static_assert(kKeep + 1 == kDrop);
  // The jump offsets count from the next instruction.
  const auto unless = [](std::uint8_t at, std::uint32_t value) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0,
                                static_cast<std::uint8_t>(kDrop - at - 1));
  };
  return {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),  // EtherType
      unless(1, ETH_P_IP),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 16),  // total length
      unless(3, ip_length),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),  // protocol
      unless(5, IPPROTO_ICMP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 26),  // source
      unless(7, from),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 30),  // destination
      unless(9, to),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),  // fragment offset
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, kDrop - 11 - 1, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),  // IPv4 header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 14),   // ICMP type
      unless(14, 8),                            // echo request
      BPF_STMT(BPF_RET | BPF_K, 64),            // kKeep: counted; its bytes are never read
      BPF_STMT(BPF_RET | BPF_K, 0),             // kDrop
  };
}

std::uint32_t host_order(const std::string& ip) {
  in_addr address{};
  ::inet_pton(AF_INET, ip.c_str(), &address);
  return ntohl(address.s_addr);
}

}  // namespace

Result<EchoRequests> EchoRequests::open(const TestNetwork& net, int payload) {
  // The tap sees what arrives on the host side before the daemon's ingress hook does.
  OwnedFd tap(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (!tap.valid()) return std::unexpected(os_error("open a packet socket", errno));
  auto filter = echo_request_filter(host_order(net.ns_ip()), host_order(net.host_ip()),
                                    static_cast<std::uint16_t>(payload + 28));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::setsockopt(tap.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return std::unexpected(os_error("attach the echo request filter", errno));
  }
  // Bound only now, with its filter in place: nothing else is ever counted.
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(::if_nametoindex(net.host_if().c_str()));
  if (address.sll_ifindex == 0 ||
      ::bind(tap.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("bind a packet socket to " + net.host_if(), errno));
  }
  return EchoRequests(net, payload, std::move(tap));
}

Result<void> EchoRequests::read_tap() {
  tpacket_stats stats{};
  socklen_t size = sizeof stats;
  if (::getsockopt(tap_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0) {
    return std::unexpected(os_error("read the echo request count", errno));
  }
  // The packets include those dropped for want of room: they arrived all the same.
  arrived_ += static_cast<int>(stats.tp_packets);
  return {};
}

Result<void> EchoRequests::await_arrivals(int before, int sent) {
  Result<void> read;
  eventually(
      [&] {
        read = read_tap();
        return !read || arrived_ - before >= sent;
      },
      kLostAfter);
  return read;
}

Result<void> EchoRequests::until_answered() {
  if (auto read = read_tap(); !read) return read;
  const int before = arrived_;
  const auto pinged = net_->ping_until_answered({.from = net_->ns_ip(), .payload = payload_});
  if (!pinged) return std::unexpected(pinged.error());
  return await_arrivals(before, pinged->transmitted);
}

Result<void> EchoRequests::send(int count) {
  if (auto read = read_tap(); !read) return read;
  const int before = arrived_;
  const auto pinged = net_->ping(count, {.from = net_->ns_ip(), .payload = payload_});
  if (!pinged) return std::unexpected(pinged.error());
  if (auto awaited = await_arrivals(before, pinged->transmitted); !awaited) return awaited;
  if (arrived_ == before) {
    return fail(fmt::format("none of {} echo requests from {} reached {}", pinged->transmitted,
                            net_->ns(), net_->host_if()));
  }
  return {};
}

}  // namespace mp::test

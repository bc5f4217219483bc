#include "support/raw_frame_sender.hpp"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <thread>

namespace mp::test {

namespace {

// The virtio-net header a packet socket with PACKET_VNET_HDR takes before each frame (the
// kernel's header is not valid C++). No offloads: no checksum to fill, no segmentation.
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;  // none
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

// Opens the socket from a thread that has joined the namespace: a socket stays in the namespace
// it was made in, whichever thread uses it later.
Result<OwnedFd> open_packet_socket(const std::string& netns, const std::string& ifname) {
  Result<OwnedFd> opened = fail("not opened");
  std::thread opener([&] {
    if (!netns.empty()) {
      OwnedFd ns(::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        opened = std::unexpected(os_error("join network namespace " + netns, errno));
        return;
      }
    }
    // Protocol 0: the socket only sends, it never receives a copy of the traffic.
    OwnedFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      opened = std::unexpected(os_error("open a packet socket", errno));
      return;
    }
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)) != 0) {
      opened = std::unexpected(os_error("ask for virtio-net headers", errno));
      return;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (address.sll_ifindex == 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      opened = std::unexpected(os_error("bind a packet socket to " + ifname, errno));
      return;
    }
    opened = std::move(fd);
  });
  opener.join();
  return opened;
}

}  // namespace

Result<RawFrameSender> RawFrameSender::open(const std::string& netns, const std::string& ifname) {
  auto fd = open_packet_socket(netns, ifname);
  if (!fd) return std::unexpected(fd.error());
  return RawFrameSender(std::move(*fd));
}

Result<void> RawFrameSender::send(const std::vector<std::uint8_t>& frame,
                                  FrameLayout layout) const {
  // The header's length of headers sets the linear part: the kernel makes at least the
  // Ethernet header linear, and keeps the rest of a frame of a page or more in pages when
  // the length says there are no more headers.
  VnetHeader header;
  header.hdr_len =
      layout == FrameLayout::kLinear ? static_cast<std::uint16_t>(frame.size()) : std::uint16_t{0};
  iovec parts[2] = {{&header, sizeof(header)},
                    {const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t sent = ::sendmsg(fd_.get(), &message, 0);
  if (sent < 0) return std::unexpected(os_error("send a raw frame", errno));
  if (static_cast<std::size_t>(sent) != sizeof(header) + frame.size()) {
    return fail("a raw frame went out short");
  }
  return {};
}

Result<std::size_t> RawFrameSender::send_all(
    const std::vector<std::vector<std::uint8_t>>& frames) const {
  std::vector<VnetHeader> headers(frames.size());
  std::vector<iovec> parts(2 * frames.size());
  std::vector<mmsghdr> messages(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    headers[i].hdr_len = static_cast<std::uint16_t>(frames[i].size());
    parts[2 * i] = {&headers[i], sizeof(VnetHeader)};
    parts[2 * i + 1] = {const_cast<std::uint8_t*>(frames[i].data()), frames[i].size()};
    messages[i].msg_hdr.msg_iov = &parts[2 * i];
    messages[i].msg_hdr.msg_iovlen = 2;
  }
  const int sent =
      ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(messages.size()), 0);
  if (sent < 0) return std::unexpected(os_error("send raw frames", errno));
  return static_cast<std::size_t>(sent);
}

}  // namespace mp::test

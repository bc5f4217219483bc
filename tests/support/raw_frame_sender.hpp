#pragma once

// Frames written byte for byte onto an interface through an AF_PACKET socket, so they reach
// the veth peer's ingress hook, and this interface's egress hook, the way the kernel really
// builds them: frames the test run refuses (too short), frames larger than it takes, and
// frames whose headers are not in the linear part of the socket buffer.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {

enum class FrameLayout {
  kLinear,          // the whole frame in the linear part
  kHeadersInPages,  // only the Ethernet header linear, the rest in pages (frames of a page or more)
};

class RawFrameSender {
 public:
  // A sender on `ifname` in the network namespace `netns` (empty: this process's namespace).
  static Result<RawFrameSender> open(const std::string& netns, const std::string& ifname);

  // Sends one frame; the kernel's refusal (a frame shorter than an Ethernet header, one
  // longer than the MTU) is an error naming its errno.
  Result<void> send(const std::vector<std::uint8_t>& frame,
                    FrameLayout layout = FrameLayout::kLinear) const;
  // Sends linear frames in one call, as a flood does; how many of them the kernel took.
  Result<std::size_t> send_all(const std::vector<std::vector<std::uint8_t>>& frames) const;

 private:
  explicit RawFrameSender(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace mp::test

#pragma once

// Echo requests from a test network's device to the host side, for a test that expects their
// bytes in the daemon's counts. The daemon counts a request when it reaches the host side's
// interface, and its reply when the host side sends one, whether or not the reply makes it back
// to the device. So what a test expects is the requests that arrived there, not the replies the
// device got: a packet socket on that interface counts them, its filter in the kernel keeping
// these requests alone. A request or reply lost on the way changes the figure expected, never
// whether the test passes.

#include <cstdint>

#include "support/netns.hpp"
#include "utils/error.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {

class EchoRequests {
 public:
  // Counts from now on the requests of `payload` bytes from the device's address to the host
  // side's.
  static Result<EchoRequests> open(const TestNetwork& net, int payload);

  // Pings until a request is answered (the device and the host side have learned each other),
  // then waits until every request sent has arrived or is lost.
  Result<void> until_answered();
  // Sends `count` requests, whatever comes back, and waits until each has arrived or is lost.
  // Fails when none of them arrived: such a run tells a test nothing.
  Result<void> send(int count);

  // The requests that have reached the host side since open().
  int arrived() const { return arrived_; }
  // Their bytes as the daemon counts them: the IPv4 length of each.
  std::uint64_t arrived_bytes() const { return static_cast<std::uint64_t>(arrived_) * ip_length(); }
  std::uint64_t ip_length() const { return static_cast<std::uint64_t>(payload_) + 28; }

 private:
  EchoRequests(const TestNetwork& net, int payload, OwnedFd tap)
      : net_(&net), payload_(payload), tap_(std::move(tap)) {}
  // Waits until `sent` more requests than `before` have arrived, or until a request still
  // missing can only be lost.
  Result<void> await_arrivals(int before, int sent);
  // Adds what the tap counted since it was last read (reading resets the kernel's count).
  Result<void> read_tap();

  const TestNetwork* net_;
  int payload_;
  OwnedFd tap_;
  int arrived_ = 0;
};

}  // namespace mp::test

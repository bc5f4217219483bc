#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "utils/child_process.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {

bool running_as_root();

// Tests that need namespaces, veth pairs or eBPF skip, saying why, when run unprivileged.
#define MP_SKIP_UNLESS_ROOT(why)                               \
  do {                                                         \
    if (!::mp::test::running_as_root()) GTEST_SKIP() << (why); \
  } while (0)

// Runs a command and fails the result with its output when it exits non-zero.
Result<CommandOutput> run_checked(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Where a ping from the namespace goes, and how big its requests are (each echo request is
// payload + 28 bytes of IPv4 length). Empty addresses: from the namespace device's own address
// (or the one the kernel picks) to the host side's.
struct PingOptions {
  std::string from{};
  std::string to{};
  int payload = 56;
};

// What a run of ping reports.
struct PingSummary {
  int transmitted = 0;
  int received = 0;
};

// A network namespace joined to the host by a veth pair: the test's own LAN with one device.
// Names carry the test process's pid, so concurrent test processes never collide, and a later
// run removes what a crashed one left behind. The destructor removes the namespace and the pair.
//
//   host side  host_if()  host_ip()/28   (the daemon's --iface)
//   namespace  ns_if()    ns_ip()/28     (the LAN device)
//
// The last /28 of the process's /24 is never a network: add_wan_address() takes its addresses.
class TestNetwork {
 public:
  static Result<TestNetwork> create();

  TestNetwork(TestNetwork&& other) noexcept;
  TestNetwork& operator=(TestNetwork&&) = delete;
  TestNetwork(const TestNetwork&) = delete;
  ~TestNetwork();

  const std::string& ns() const { return ns_; }
  const std::string& host_if() const { return host_if_; }
  const std::string& ns_if() const { return ns_if_; }
  const std::string& host_ip() const { return host_ip_; }
  const std::string& ns_ip() const { return ns_ip_; }
  static constexpr int kPrefixLen = 28;

  MacAddress host_mac() const;
  MacAddress ns_mac() const;

  // Runs argv inside the namespace ("ip netns exec <ns> ...").
  CommandOutput exec(std::vector<std::string> argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Runs ping in the namespace: `count` requests, one every 50 ms. Fails only when ping could
  // not run; how many requests were answered is in the summary.
  Result<PingSummary> ping(int count, const PingOptions& options = {}) const;

  // Pings one request at a time until one is answered, for a step that needs the path to work:
  // the host side has learned the device, the device the host side. A lost request or reply, or
  // a neighbour resolution that takes seconds, costs a try, not the test. Returns what the
  // tries sent and got back; a test that counts the requests' bytes sends them through
  // EchoRequests, which knows how many reached the host side.
  Result<PingSummary> ping_until_answered(const PingOptions& options = {}) const;

  // Gives the host side a second address outside every local subnet, routed to from the
  // namespace through host_ip(): traffic from the namespace device to it is WAN traffic to the
  // data plane, yet never leaves the machine. Removed with the pair. Returns the address.
  Result<std::string> add_wan_address() const;

  // A socket of the namespace (`family`, `type`), usable from any thread.
  Result<OwnedFd> socket_in_ns(int type, int family = AF_INET) const;

  // Deletes the veth pair, as a network reload deletes a router's bridge; the namespace stays.
  Result<void> delete_pair();
  // After delete_pair(): the pair again under the same names, MACs and addresses (with the WAN
  // address and route when they were there), on interfaces with new indexes.
  Result<void> recreate_pair();

 private:
  TestNetwork() = default;
  Result<void> add_pair(const std::vector<std::string>& host_mac,
                        const std::vector<std::string>& ns_mac);

  std::string ns_, host_if_, ns_if_, host_ip_, ns_ip_, wan_ip_;
  // What delete_pair() found, for recreate_pair().
  std::string deleted_host_mac_, deleted_ns_mac_;
  bool deleted_had_wan_ = false;
  bool owned_ = false;
};

}  // namespace mp::test

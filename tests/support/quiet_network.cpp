/*
 * Creates a test network, then disables IPv6 inside its namespace with sysctl. If either setting
 * is refused, it fails with that command's output.
 */
#include "support/quiet_network.hpp"

#include <fmt/format.h>

namespace mp::test {

Result<TestNetwork> create_quiet_network() {
  auto net = TestNetwork::create();
  if (!net) return net;
  for (const char* key :
       {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) {
    const auto set = net->exec({"sysctl", "-w", key});
    if (set.exit_code != 0) {
      return fail(fmt::format("sysctl -w {} in {} failed: {}{}", key, net->ns(), set.stdout_text,
                              set.stderr_text));
    }
  }
  return net;
}

}  // namespace mp::test

/*
 * Builds a test network inside a scope, checks its host-side device name, namespace MAC and a ping
 * through it, then checks that the device and the namespace are gone once the scope ends.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/netns.hpp"

namespace mp::test {
namespace {

TEST(TestNetwork, ConnectsTheNamespaceDeviceAndCleansUp) {
  MP_SKIP_UNLESS_ROOT("needs root to create network namespaces");
  std::string ns, host_if;
  {
    auto net = TestNetwork::create();
    ASSERT_TRUE(net) << net.error().message();
    ns = net->ns();
    host_if = net->host_if();
    // Linux interface names hold at most 15 characters.
    EXPECT_LE(host_if.size(), 15u);
    EXPECT_NE(net->ns_mac(), MacAddress{});
    ASSERT_TRUE(net->ping_until_answered()) << "namespace device cannot reach the host side";
  }
  // ns and host_if were copied out so they can be checked after net is destroyed.
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/" + host_if));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns));
}

}  // namespace
}  // namespace mp::test

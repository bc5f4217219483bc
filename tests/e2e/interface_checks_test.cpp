// The interface readers and the start-up checks on a real veth pair.
#include <gtest/gtest.h>

#include "support/build_paths.hpp"
#include "support/netns.hpp"
#include "utils/child_process.hpp"
#include "utils/interface_address.hpp"
#include "utils/ip_mac_map.hpp"

namespace mp::test {
namespace {

const Ipv4Address kSlash28{255, 255, 255, 240};

TEST(InterfaceChecks, ReadAddressMacAndNeighboursOfAVethPair) {
  MP_SKIP_UNLESS_ROOT("needs root to create network namespaces");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();
  const auto host_ip = *parse_dotted_ipv4(net->host_ip());
  const auto ns_ip = *parse_dotted_ipv4(net->ns_ip());

  RunningCommands running;
  EXPECT_EQ(get_interface_ipv4(running, net->host_if()), (InterfaceIpv4{host_ip, kSlash28}));
  EXPECT_EQ(read_interface_mac(net->host_if()), net->host_mac());

  // The ping leaves the namespace device in the host's neighbour table; the host side's own
  // address is found under its "name@ifN" header line.
  ASSERT_TRUE(net->ping_until_answered());
  const auto map = collect_ip_mac_map(running);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ASSERT_TRUE(map->contains(host_ip));
  EXPECT_EQ(map->at(host_ip), net->host_mac());
  ASSERT_TRUE(map->contains(ns_ip));
  EXPECT_EQ(map->at(ns_ip), net->ns_mac());
}

TEST(InterfaceChecks, DaemonReportsTheVethAndRefusesOneWithoutIpv4) {
  MP_SKIP_UNLESS_ROOT("needs root to create network namespaces");
  auto net = TestNetwork::create();
  ASSERT_TRUE(net) << net.error().message();

  const auto report =
      run_command({test::daemon_path(), "--iface", net->host_if(), "--data-dir", "/"});
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_NE(
      report.stderr_text.find("[INFO  marrowtide_pellmoray::system] Interface: " + net->host_if() +
                              " (IP: " + net->host_ip() + ", Mask: 255.255.255.240)\n"),
      std::string::npos)
      << report.stderr_text;
  EXPECT_EQ(report.stderr_text.find("Data directory does not exist"), std::string::npos);
  EXPECT_TRUE(
      report.stderr_text.ends_with("Error: No monitoring modules enabled. At least one "
                                   "module must be enabled: --enable-traffic, "
                                   "--enable-dns, or --enable-connection\n"));

  // The namespace side exists but loses its address: it counts as missing.
  ASSERT_EQ(net->exec({"ip", "addr", "flush", "dev", net->ns_if()}).exit_code, 0);
  const auto refused =
      net->exec({test::daemon_path(), "--iface", net->ns_if(), "--enable-traffic"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text,
            "Error: Network interface '" + net->ns_if() + "' does not exist\n");
}

}  // namespace
}  // namespace mp::test

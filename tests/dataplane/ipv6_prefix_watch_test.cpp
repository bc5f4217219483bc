#include <arpa/inet.h>

#include <algorithm>
#include <future>

#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "dataplane/dataplane_harness.hpp"
#include "ebpf/ipv6_watcher.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"

namespace mp::test {
namespace {

// The enabled prefixes of a WEMB_IPV6_NET-shaped map, as "address/length" texts.
std::vector<std::string> enabled_prefixes(const MapView<std::uint32_t, Ipv6SubnetEntry>& map) {
  std::vector<std::string> out;
  for (std::uint32_t slot = 0; slot < map.max_entries(); ++slot) {
    auto entry = map.lookup(slot);
    if (!entry || !*entry || !(*entry)->enabled) continue;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, (*entry)->network_addr, text, sizeof(text));
    out.push_back(std::string(text) + "/" + std::to_string((*entry)->prefix_len));
  }
  return out;
}

bool holds(const std::vector<std::string>& prefixes, const std::string& prefix) {
  return std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end();
}

std::size_t count_lines(const LogCapture& logs, const std::string& line) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The watcher against a real interface and a real map, ticking every 50 ms: an address added to
// the interface reaches the map; while the interface cannot be read (renamed away) the slots
// stay as they are; once it can be read again the watcher catches up with what changed.
TEST(Ipv6PrefixWatch, FollowsTheInterfaceAndKeepsItsSlotsWhileItCannotReadIt) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(net, TestNetwork::create());
  const std::string& iface = net.host_if();
  const std::string away = iface + "r";
  LIBBPF_OPTS(bpf_map_create_opts, opts);
  OwnedFd map_fd(bpf_map_create(BPF_MAP_TYPE_ARRAY, "test_ipv6_net", sizeof(std::uint32_t),
                                sizeof(Ipv6SubnetEntry), WEMB_SUBNET_SLOTS, &opts));
  ASSERT_TRUE(map_fd.valid());
  const MapView<std::uint32_t, Ipv6SubnetEntry> map(map_fd.get(), "test_ipv6_net",
                                                    WEMB_SUBNET_SLOTS);
  OwnedFd watcher_fd(::dup(map_fd.get()));

  const LogCapture logs(spdlog::level::debug);
  const std::string unreadable =
      "[DEBUG marrowtide_pellmoray::command] Could not read the IPv6 "
      "addresses of " +
      iface + "; keeping the applied prefixes";
  asio::thread_pool runtime(1);
  auto lane = std::make_shared<BlockingPool>(1);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  auto initial = read_ipv6_prefixes(*lane->commands(), iface);
  ASSERT_TRUE(initial.has_value());
  auto watcher = asio::co_spawn(runtime,
                                watch_ipv6_addresses(std::move(watcher_fd), iface, *initial, lane,
                                                     notifier, std::chrono::milliseconds(50)),
                                asio::use_future);

  // Addresses stay while the link is down (by default a down link loses them).
  MP_ASSERT_OK(
      run_checked({"sysctl", "-q", "-w", "net.ipv6.conf." + iface + ".keep_addr_on_down=1"}));
  MP_ASSERT_OK(run_checked({"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", iface, "nodad"}));
  EXPECT_TRUE(eventually([&] { return holds(enabled_prefixes(map), "fd00:77::1/64"); }))
      << ::testing::PrintToString(enabled_prefixes(map));

  // Renamed away, `ip -6 addr show <iface>` fails: two failed reads change nothing.
  MP_ASSERT_OK(run_checked({"ip", "link", "set", iface, "down"}));
  MP_ASSERT_OK(run_checked({"ip", "link", "set", iface, "name", away}));
  MP_ASSERT_OK(run_checked({"ip", "-6", "addr", "add", "fd00:88::1/64", "dev", away, "nodad"}));
  const auto failed_before = count_lines(logs, unreadable);
  EXPECT_TRUE(eventually([&] { return count_lines(logs, unreadable) >= failed_before + 2; }))
      << ::testing::PrintToString(logs.lines());
  const auto kept = enabled_prefixes(map);
  EXPECT_TRUE(holds(kept, "fd00:77::1/64")) << ::testing::PrintToString(kept);
  EXPECT_FALSE(holds(kept, "fd00:88::1/64"));

  // Back under its name (and up again): the next read sees both addresses.
  MP_ASSERT_OK(run_checked({"ip", "link", "set", away, "name", iface}));
  MP_ASSERT_OK(run_checked({"ip", "link", "set", iface, "up"}));
  EXPECT_TRUE(eventually([&] {
    const auto now = enabled_prefixes(map);
    return holds(now, "fd00:77::1/64") && holds(now, "fd00:88::1/64");
  })) << ::testing::PrintToString(enabled_prefixes(map));

  notifier->notify();
  EXPECT_EQ(watcher.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  lane->drain();
  runtime.join();
}

}  // namespace
}  // namespace mp::test

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/daemon_steps.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "ebpf/netlink_filter.hpp"
#include "ebpf/tcx_link.hpp"
#include "engine_guard/lease.hpp"
#include "engine_guard/lease_record.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/dummy_program.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/hook_state.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "utils/child_process.hpp"

namespace mp {
namespace {

using test::DaemonExit;
using test::DaemonLaunch;
using test::DaemonProcess;
using test::DummyProgram;
using test::kStopped;
using test::start_daemon;
using test::stop_orderly;
using test::tc_filter_programs;
using Names = std::vector<std::string>;

constexpr const char* kAttached = "TC backend options: ";
constexpr const char* kConfigured = "DNS module enabled: ";
constexpr const char* kReport = "Enabled monitoring modules";
constexpr const char* kServing = "HTTP server listening";

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

DaemonLaunch launch(std::vector<std::string> arguments, std::vector<std::string> prefix = {}) {
  return DaemonLaunch{std::move(arguments), true, std::move(prefix)};
}

bool answers_health(std::uint16_t port) {
  try {
    return testing::exchange(port, "GET /api/v1/system/health HTTP/1.1\r\nHost: localhost\r\n\r\n",
                             false)
        .starts_with("HTTP/1.1 200 OK");
  } catch (const std::exception&) {
    return false;
  }
}

TEST(StartStop, AttachesWithEachBackendAndOrderAndLeavesNothingBehind) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    std::vector<std::string> tc_options;
    int stop_signal;
    bool tcx;
    Names expected;  // both hooks, beside a stranger's program that was there first
  };
  const Row rows[] = {
      {"tcx first",
       {"--tc-backend", "tcx", "--tc-order", "first"},
       SIGINT,
       true,
       {"wemb_ingress", "mp_stranger"}},
      {"tcx default", {"--tc-backend", "tcx"}, SIGTERM, true, {"mp_stranger", "wemb_ingress"}},
      {"auto last (tcx on this kernel)",
       {"--tc-order", "last"},
       SIGINT,
       true,
       {"mp_stranger", "wemb_ingress"}},
      {"netlink first",
       {"--tc-backend", "netlink", "--tc-order", "first"},
       SIGINT,
       false,
       {"wemb_ingress", "mp_stranger"}},
      {"netlink default (the kernel picks a priority after the others)",
       {"--tc-backend", "netlink"},
       SIGTERM,
       false,
       {"mp_stranger", "wemb_ingress"}},
      {"netlink last",
       {"--tc-backend", "netlink", "--tc-order", "last"},
       SIGINT,
       false,
       {"mp_stranger", "wemb_ingress"}},
      {"netlink priority 7 beats the order",
       {"--tc-backend", "netlink", "--tc-order", "first", "--netlink-priority", "7"},
       SIGINT,
       false,
       {"mp_stranger", "wemb_ingress"}},
  };
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();
  // One interface for the whole table: each row must leave it as it found it.
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& iface = net->host_if();
    const int ifindex = test::interface_index(iface);
    std::vector<TcxLink> links;
    std::vector<NetlinkFilter> filters;
    // The qdisc stays from an earlier row (the daemon never removes it).
    if (!row.tcx) (void)add_clsact_qdisc(ifindex);
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      if (row.tcx) {
        links.push_back(*TcxLink::attach(stranger->fd(), ifindex, hook, {kBpfFAfter, 0}));
      } else {
        filters.push_back(*NetlinkFilter::attach(stranger->fd(), ifindex, hook, 5));
      }
    }
    auto read_hook = [&](TcHook hook) {
      return row.tcx ? test::tcx_program_names(iface, hook) : tc_filter_programs(iface, hook);
    };

    auto daemon = start_daemon(launch(
        with({"--iface", iface, "--enable-traffic", "--log-level", "debug"}, row.tc_options)));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kAttached)) << daemon->stderr_text();
    EXPECT_EQ(read_hook(TcHook::ingress), row.expected);
    auto egress_expected = row.expected;
    for (auto& name : egress_expected) {
      if (name == "wemb_ingress") name = "wemb_egress";
    }
    EXPECT_EQ(read_hook(TcHook::egress), egress_expected);
    stop_orderly(*daemon, row.stop_signal);
    EXPECT_EQ(read_hook(TcHook::ingress), Names{"mp_stranger"});
    EXPECT_EQ(read_hook(TcHook::egress), Names{"mp_stranger"});
  }
}

TEST(StartStop, PlacesProgramsAroundTcxAnchors) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto first = DummyProgram::load("mp_first");
  auto second = DummyProgram::load("mp_second");
  ASSERT_TRUE(first && second);
  struct Row {
    const char* name;
    const char* order;
    std::uint32_t anchor;
    Names expected;
  };
  const Row rows[] = {
      {"before the first program",
       "before",
       first->id(),
       {"wemb_ingress", "mp_first", "mp_second"}},
      {"after the first program", "after", first->id(), {"mp_first", "wemb_ingress", "mp_second"}},
      {"after the second program",
       "AFTER",
       second->id(),
       {"mp_first", "mp_second", "wemb_ingress"}},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& iface = net->host_if();
    const int ifindex = test::interface_index(iface);
    std::vector<TcxLink> links;
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      links.push_back(*TcxLink::attach(first->fd(), ifindex, hook, {kBpfFAfter, 0}));
      links.push_back(*TcxLink::attach(second->fd(), ifindex, hook, {kBpfFAfter, 0}));
    }
    const auto anchor = std::to_string(row.anchor);
    auto daemon =
        start_daemon(launch({"--iface", iface, "--enable-dns", "--tc-order", row.order,
                             "--tcx-anchor-ingress-id", anchor, "--tcx-anchor-egress-id", anchor}));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kAttached)) << daemon->stderr_text();
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::ingress), row.expected);
    stop_orderly(*daemon, SIGINT);
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::ingress), (Names{"mp_first", "mp_second"}));
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::egress), (Names{"mp_first", "mp_second"}));
  }
}

// A daemon killed outright leaves its netlink filters behind (only tcx links go with the
// process). The next start removes them before attaching, so the hooks carry exactly one pair,
// and an orderly stop then leaves none.
TEST(StartStop, AKilledDaemonsFiltersAreRemovedAtTheNextStart) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const auto arguments =
      std::vector<std::string>{"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"};

  auto killed = start_daemon(launch(arguments));
  ASSERT_TRUE(killed);
  ASSERT_TRUE(killed->wait_for_line(kAttached)) << killed->stderr_text();
  killed->send_signal(SIGKILL);
  const auto exit = killed->wait_exit();
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.code, SIGKILL);
  ASSERT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"}) << "left behind";
  ASSERT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"}) << "left behind";

  auto restarted = start_daemon(launch(arguments));
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(restarted->wait_for_line(kAttached)) << restarted->stderr_text();
  for (const char* side : {"ingress", "egress"}) {
    EXPECT_EQ(restarted->count_lines(fmt::format(
                  "[WARN  marrowtide_pellmoray::ebpf::shared] Removed 1 leftover filter(s) of our "
                  "programs from the {} hook of {}",
                  side, iface)),
              1u)
        << restarted->stderr_text();
  }
  EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
  EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});

  stop_orderly(*restarted);
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
}

// An interface renamed under the daemon keeps its index and with it our netlink filters, and a
// new interface may take the old name. The filters on the renamed one are ours to delete (when
// the classifiers move to the new interface, or at the stop at the latest); a stranger's filters
// stay, on the renamed interface and on the new one, even one at the very priority and handle
// our filter had on the old index.
TEST(StartStop, LeavesNoFilterOnARenamedInterface) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    bool new_interface_has_address;
  };
  const Row rows[] = {
      {"the new interface has no address: the classifiers wait for it", false},
      {"the new interface has an address: the classifiers move to it", true},
  };
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    const auto& iface = net->host_if();
    const auto renamed = "mpr" + iface.substr(3);
    const auto peer = "mpq" + iface.substr(3);  // deleted with the new interface
    const int old_index = test::interface_index(iface);
    ASSERT_TRUE(add_clsact_qdisc(old_index));
    std::vector<NetlinkFilter> strangers;
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      strangers.push_back(*NetlinkFilter::attach(stranger->fd(), old_index, hook, 5));
    }
    auto daemon =
        start_daemon(launch({"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"}));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kAttached)) << daemon->stderr_text();
    const auto ours = test::tc_filters_shown(iface, TcHook::ingress).back();
    ASSERT_EQ(ours.program, "wemb_ingress");

    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", iface, "down"},
             {"ip", "link", "set", iface, "name", renamed},
             {"ip", "link", "set", renamed, "up"},
             {"ip", "link", "add", iface, "type", "veth", "peer", "name", peer},
             {"ip", "link", "set", iface, "up"}}) {
      ASSERT_TRUE(test::run_checked(step));
    }
    const int new_index = test::interface_index(iface);
    ASSERT_TRUE(add_clsact_qdisc(new_index));
    // The first filter of a hook gets the handle the kernel gave ours on the old index.
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      strangers.push_back(*NetlinkFilter::attach(stranger->fd(), new_index, hook,
                                                 static_cast<std::uint16_t>(ours.priority)));
    }
    EXPECT_EQ(tc_filter_programs(renamed, TcHook::ingress), (Names{"mp_stranger", "wemb_ingress"}));

    if (row.new_interface_has_address) {
      ASSERT_TRUE(test::run_checked({"ip", "addr", "add", "192.0.2.1/24", "dev", iface}));
      ASSERT_TRUE(daemon->wait_for_line("Interface " + iface + " is back"))
          << daemon->stderr_text();
      EXPECT_EQ(tc_filter_programs(renamed, TcHook::ingress), Names{"mp_stranger"});
      EXPECT_EQ(tc_filter_programs(renamed, TcHook::egress), Names{"mp_stranger"});
    } else {
      ASSERT_TRUE(daemon->wait_for_line("Interface " + iface + " disappeared"))
          << daemon->stderr_text();
    }
    stop_orderly(*daemon);
    for (const auto& name : {renamed, iface}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(tc_filter_programs(name, TcHook::ingress), Names{"mp_stranger"});
      EXPECT_EQ(tc_filter_programs(name, TcHook::egress), Names{"mp_stranger"});
    }
  }
}

// Holding the lease says that no live instance of ours runs on the interface, so a start that
// attaches removes every filter of our programs it finds on the hooks, whether or not a stale
// lease was in its way: a start without the data plane (connection statistics alone) can take
// over and release a killed run's lease and leave its filters for the next one. The hooks then
// carry exactly one pair, and the orderly stop leaves none.
TEST(StartStop, AStartThatHoldsTheLeaseRemovesEveryFilterOfOurPrograms) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  enum class Before { planted, planted_with_stale_lease, killed_then_connection_only };
  struct Row {
    const char* name;
    Before before;
    const char* backend;
  };
  const Row rows[] = {
      {"filters of our programs and no lease file", Before::planted, "netlink"},
      {"filters of our programs and a lease whose process is gone",
       Before::planted_with_stale_lease, "netlink"},
      {"a killed netlink run, then a connection-only start and stop",
       Before::killed_then_connection_only, "netlink"},
      {"a killed netlink run, then a connection-only start and stop, then tcx",
       Before::killed_then_connection_only, "tcx"},
  };
  auto ingress = DummyProgram::load("wemb_ingress");
  auto egress = DummyProgram::load("wemb_egress");
  ASSERT_TRUE(ingress && egress);
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const int ifindex = test::interface_index(iface);
  const auto lease = lease_path(kLeaseDirectory, iface);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<NetlinkFilter> planted;
    if (row.before == Before::killed_then_connection_only) {
      auto killed =
          start_daemon(launch({"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"}));
      ASSERT_TRUE(killed);
      ASSERT_TRUE(killed->wait_for_line(kAttached)) << killed->stderr_text();
      killed->send_signal(SIGKILL);
      EXPECT_FALSE(killed->wait_exit().exited);
      auto connection = start_daemon(launch({"--iface", iface, "--enable-connection"}));
      ASSERT_TRUE(connection);
      ASSERT_TRUE(connection->wait_for_line(kServing)) << connection->stderr_text();
      stop_orderly(*connection);
      ASSERT_FALSE(std::filesystem::exists(lease));
    } else {
      (void)add_clsact_qdisc(ifindex);
      planted.push_back(*NetlinkFilter::attach(ingress->fd(), ifindex, TcHook::ingress, 3));
      planted.push_back(*NetlinkFilter::attach(egress->fd(), ifindex, TcHook::egress, 3));
      if (row.before == Before::planted_with_stale_lease) {
        std::filesystem::create_directories(kLeaseDirectory);
        std::ofstream(lease) << serialize_lease_record(
            {"marrowtide-pellmoray", iface, 4194304, "00000000-0000-4000-8000-000000000000"});
      }
    }
    ASSERT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"}) << "left behind";
    ASSERT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"}) << "left behind";

    auto daemon =
        start_daemon(launch({"--iface", iface, "--enable-traffic", "--tc-backend", row.backend}));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kAttached)) << daemon->stderr_text();
    for (const char* side : {"ingress", "egress"}) {
      EXPECT_EQ(daemon->count_lines(fmt::format(
                    "[WARN  marrowtide_pellmoray::ebpf::shared] Removed 1 leftover filter(s) of "
                    "our programs from the {} hook of {}",
                    side, iface)),
                1u)
          << daemon->stderr_text();
    }
    const bool tcx = std::string_view(row.backend) == "tcx";
    EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), tcx ? Names{} : Names{"wemb_ingress"});
    EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), tcx ? Names{} : Names{"wemb_egress"});
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::ingress),
              tcx ? Names{"wemb_ingress"} : Names{});

    stop_orderly(*daemon);
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
    EXPECT_TRUE(test::tcx_program_names(iface, TcHook::ingress).empty());
  }
}

TEST(StartStop, RefusesToStartAndLeavesTheHooksAsTheyWere) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto anchor = DummyProgram::load("mp_anchor");
  ASSERT_TRUE(anchor.has_value());
  // A kernel release seen through a bind mount, for the kernels that predate tcx.
  const auto fake_release =
      std::filesystem::temp_directory_path() / ("mp-osrelease-" + std::to_string(::getpid()));
  std::ofstream(fake_release) << "6.1.100\n";
  const std::vector<std::string> old_kernel = {
      "unshare",
      "-m",
      "sh",
      "-c",
      "mount --bind \"$0\" /proc/sys/kernel/osrelease && exec \"$@\"",
      fake_release.string()};
  struct Row {
    const char* name;
    std::vector<std::string> options;  // after --iface
    std::vector<std::string> prefix;
    std::string error;  // "{iface}" and "{anchor}" are filled in
  };
  const auto id = std::to_string(anchor->id());
  const Row rows[] = {
      {"one anchor only: ingress attached, then egress refused",
       {"--enable-traffic", "--tc-order", "before", "--tcx-anchor-ingress-id", id},
       {},
       "Error: anchor program id is required for Egress when --tc-order=before; use "
       "--tcx-anchor-ingress-id/--tcx-anchor-egress-id"},
      {"anchor id that names no program",
       {"--enable-traffic", "--tc-order", "after", "--tcx-anchor-ingress-id", "4000000000",
        "--tcx-anchor-egress-id", "4000000000"},
       {},
       "Error: Failed to attach shared ingress program to {iface}: No such file or directory "
       "(os error 2)"},
      {"tcx asked for on a 6.1 kernel",
       {"--enable-traffic", "--tc-backend", "tcx"},
       old_kernel,
       "Error: --tc-backend=tcx requires kernel >= 6.6.0"},
      {"auto with an anchor on a 6.1 kernel",
       {"--enable-dns", "--tc-order", "after", "--tcx-anchor-ingress-id", id,
        "--tcx-anchor-egress-id", id},
       old_kernel,
       "Error: --tc-order=before/after is not supported by netlink backend"},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& iface = net->host_if();
    std::vector<TcxLink> links;
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      links.push_back(
          *TcxLink::attach(anchor->fd(), test::interface_index(iface), hook, {kBpfFAfter, 0}));
    }
    auto daemon = start_daemon(launch(with({"--iface", iface}, row.options), row.prefix));
    ASSERT_TRUE(daemon);
    const auto exit = daemon->wait_exit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1) << exit.stderr_text;
    auto expected = row.error;
    if (auto at = expected.find("{iface}"); at != std::string::npos) {
      expected.replace(at, 7, iface);
    }
    EXPECT_EQ(exit.last_stderr_line(), expected) << exit.stderr_text;
    // The refusal comes after the device task has started: it is stopped (whether it waits or
    // refreshes at that moment) and waited for, not left running.
    const bool device_task_stopped =
        exit.stderr_text.find("Device manager background task received shutdown signal") !=
            std::string::npos ||
        exit.stderr_text.find("Device refresh cancelled by shutdown signal") != std::string::npos;
    EXPECT_TRUE(device_task_stopped) << exit.stderr_text;
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::ingress), Names{"mp_anchor"});
    EXPECT_EQ(test::tcx_program_names(iface, TcHook::egress), Names{"mp_anchor"});
    EXPECT_TRUE(test::tc_filters_shown(iface, TcHook::ingress).empty());
    EXPECT_FALSE(std::filesystem::exists(lease_path(kLeaseDirectory, iface)));
  }
  std::filesystem::remove(fake_release);
}

TEST(StartStop, WritesTheSubnetAndModuleFlagMaps) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  auto daemon =
      start_daemon(launch({"--iface", iface, "--enable-traffic", "--traffic-additional-subnets",
                           " 10.0.0.0/8, ,192.168.5.7/24 "}));
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kConfigured)) << daemon->stderr_text();
  const auto program = test::tcx_program_id(iface, TcHook::ingress, "wemb_ingress");
  ASSERT_NE(program, 0u);

  auto ipv4_fd = test::program_map(program, "WEMB_IPV4_NET");
  ASSERT_TRUE(ipv4_fd.has_value()) << ipv4_fd.error().message();
  const MapView<std::uint32_t, Ipv4SubnetEntry> ipv4(ipv4_fd->get(), "WEMB_IPV4_NET", 16);
  auto dotted = [](const std::uint8_t* bytes) {
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  };
  const std::vector<std::string> expected = {net->host_ip() + "/255.255.255.240",
                                             "10.0.0.0/255.0.0.0", "192.168.5.0/255.255.255.0"};
  for (std::uint32_t slot = 0; slot < 16; ++slot) {
    SCOPED_TRACE(slot);
    const auto entry = ipv4.lookup(slot);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    const auto& e = **entry;
    if (slot < expected.size()) {
      EXPECT_EQ(dotted(e.network_addr) + "/" + dotted(e.subnet_mask), expected[slot]);
      EXPECT_EQ(e.enabled, 1);
    } else {
      const Ipv4SubnetEntry zero{};
      EXPECT_EQ(std::memcmp(&e, &zero, sizeof zero), 0);
    }
  }

  auto flags_fd = test::program_map(program, "WEMB_MOD_FLAGS");
  ASSERT_TRUE(flags_fd.has_value()) << flags_fd.error().message();
  const MapView<std::uint32_t, std::uint8_t> flags(flags_fd->get(), "WEMB_MOD_FLAGS", 2);
  EXPECT_EQ(**flags.lookup(0), 1);
  EXPECT_EQ(**flags.lookup(1), 0);

  // The link-local address of the veth is the interface's only IPv6 prefix.
  auto ipv6_fd = test::program_map(program, "WEMB_IPV6_NET");
  ASSERT_TRUE(ipv6_fd.has_value()) << ipv6_fd.error().message();
  const MapView<std::uint32_t, Ipv6SubnetEntry> ipv6(ipv6_fd->get(), "WEMB_IPV6_NET", 16);
  const auto slot0 = **ipv6.lookup(0);
  EXPECT_EQ(slot0.enabled, 1);
  EXPECT_EQ(slot0.network_addr[0], 0xfe);
  EXPECT_EQ(slot0.network_addr[1], 0x80);
  EXPECT_EQ(slot0.prefix_len, 64);
  EXPECT_EQ((**ipv6.lookup(1)).enabled, 0);
  stop_orderly(*daemon, SIGINT);
}

TEST(StartStop, TheLeaseKeepsOneInstancePerInterface) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const auto path = lease_path(kLeaseDirectory, iface);

  // A lease left by a daemon that was killed: its pid is gone.
  std::filesystem::create_directories(kLeaseDirectory);
  std::ofstream(path) << serialize_lease_record(
      {"marrowtide-pellmoray", iface, 4194304, "00000000-0000-4000-8000-000000000000"});

  auto first = start_daemon(launch({"--iface", iface, "--enable-traffic"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_for_line(kConfigured)) << first->stderr_text();
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto record = deserialize_lease_record(text);
  ASSERT_TRUE(record.has_value()) << text;
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(first->pid()));
  EXPECT_NE(record->token, "00000000-0000-4000-8000-000000000000");

  auto second = start_daemon(launch({"--iface", iface, "--enable-connection"}));
  ASSERT_TRUE(second);
  const auto refused = second->wait_exit();
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.last_stderr_line(),
            fmt::format("Error: interface '{}' is already owned by marrowtide-pellmoray process {}",
                        iface, first->pid()));

  stop_orderly(*first, SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StartStop, AnotherEngineOnTheInterfaceRefusesOrStopsTheDaemon) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  {
    auto engine = test::FakeEngine::start("velnor", {"--iface", iface});
    ASSERT_TRUE(engine.has_value());
    auto daemon = start_daemon(launch({"--iface", iface, "--enable-traffic"}));
    ASSERT_TRUE(daemon);
    const auto exit = daemon->wait_exit();
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(exit.last_stderr_line(),
              fmt::format("Error: refusing to attach: Velnor process {} already targets "
                          "interface '{}'",
                          engine->pid(), iface));
  }
  // Only the connection module: no scan at start, but the watcher still guards the interface.
  auto daemon = start_daemon(launch({"--iface", iface, "--enable-connection"}));
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kReport)) << daemon->stderr_text();
  auto engine = test::FakeEngine::start("eqosd", {"-c", "x", "--iface=" + iface});
  ASSERT_TRUE(engine.has_value());
  const auto exit = daemon->wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find(fmt::format(
                "[ERROR marrowtide_pellmoray::engine_guard] runtime traffic-engine conflict "
                "detected; stopping safely: eQoS process {} already targets interface '{}'",
                engine->pid(), iface)),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_EQ(exit.last_stderr_line(),
            std::string("[INFO  marrowtide_pellmoray::command] ") + kStopped);
  // Connection statistics alone load no kernel program.
  EXPECT_EQ(exit.stderr_text.find("eBPF"), std::string::npos) << exit.stderr_text;
  EXPECT_TRUE(test::tcx_program_names(iface, TcHook::ingress).empty());
  EXPECT_FALSE(std::filesystem::exists(lease_path(kLeaseDirectory, iface)));
}

// An interface that keeps its clsact qdisc from an earlier start (the daemon never removes it)
// is the usual case at a restart: at the error threshold a whole run, start to stop, writes
// nothing at all, whatever the backend.
TEST(StartStop, ARestartOnAnExistingQdiscIsSilentAtTheErrorThreshold) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    std::vector<std::string> tc_options;
  };
  const Row rows[] = {
      {"netlink", {"--tc-backend", "netlink"}},
      {"tcx", {"--tc-backend", "tcx"}},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  (void)add_clsact_qdisc(test::interface_index(iface));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto daemon = start_daemon(launch(
        with({"--iface", iface, "--enable-traffic", "--log-level", "error"}, row.tc_options)));
    ASSERT_TRUE(daemon);
    // The API answers only after the data plane is attached.
    ASSERT_TRUE(test::eventually([&] { return answers_health(daemon->port()); }))
        << daemon->stderr_text();
    daemon->send_signal(SIGTERM);
    const auto exit = daemon->wait_exit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(exit.stderr_text, "");
  }
  // The existing qdisc is still reported, at debug and once.
  auto daemon = start_daemon(launch(
      {"--iface", iface, "--enable-traffic", "--tc-backend", "netlink", "--log-level", "debug"}));
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kAttached)) << daemon->stderr_text();
  stop_orderly(*daemon, SIGTERM);
  EXPECT_EQ(daemon->count_lines("[DEBUG marrowtide_pellmoray::ebpf::shared] Failed to add clsact "
                                "qdisc (may already exist): File exists (os error 17)"),
            1u)
      << daemon->stderr_text();
  EXPECT_EQ(daemon->count_lines("[ERROR"), 0u) << daemon->stderr_text();
}

// The signals that service managers and shells send to end a program stop the daemon in order,
// as SIGINT and SIGTERM do; the stray ones leave it running. Netlink filters, unlike tcx links,
// outlive a killed daemon, so an abrupt end would show on the hooks and in the lease.
TEST(StartStop, EndingSignalsStopInOrderAndStraySignalsAreIgnored) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    int signal;
    bool stops;
  };
  const Row rows[] = {
      {"SIGHUP stops in order", SIGHUP, true}, {"SIGQUIT stops in order", SIGQUIT, true},
      {"SIGUSR1 is ignored", SIGUSR1, false},  {"SIGUSR2 is ignored", SIGUSR2, false},
      {"SIGALRM is ignored", SIGALRM, false},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const auto lease = lease_path(kLeaseDirectory, iface);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto daemon =
        start_daemon(launch({"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"}));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kServing)) << daemon->stderr_text();
    if (row.stops) {
      stop_orderly(*daemon, row.signal);
    } else {
      daemon->send_signal(row.signal);
      EXPECT_TRUE(answers_health(daemon->port())) << daemon->stderr_text();
      stop_orderly(*daemon, SIGTERM);
    }
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
    EXPECT_FALSE(std::filesystem::exists(lease));
  }
}

// `daemon 2>&1 | head -c N`: once the reader has gone, every log line is a write without a
// reader. The daemon keeps running and serving, and a later SIGTERM still stops it in order.
TEST(StartStop, ALogReaderThatGoesAwayNeitherStopsNorKillsTheDaemon) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  auto started = DaemonProcess::start(launch({"--iface", iface, "--enable-traffic", "--tc-backend",
                                              "netlink", "--log-level", "debug"}),
                                      kServing);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = *started;
  ASSERT_TRUE(test::eventually([&] { return daemon->stderr_closed(); }));
  ASSERT_NE(daemon->stderr_text().find(kServing), std::string::npos) << daemon->stderr_text();
  // Each request is logged at debug, into the pipe nobody reads any more.
  EXPECT_TRUE(answers_health(daemon->port()));
  EXPECT_TRUE(answers_health(daemon->port()));
  EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
  EXPECT_TRUE(std::filesystem::exists(lease_path(kLeaseDirectory, iface)));

  daemon->send_signal(SIGTERM);
  const auto exit = daemon->wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
  EXPECT_FALSE(std::filesystem::exists(lease_path(kLeaseDirectory, iface)));
}

// What one interface's hooks carry, with the ids of the programs on them, so that a filter or
// link replaced by an identical one still shows.
struct HookState {
  std::string ingress_filters, egress_filters;  // as `tc filter show` lists them
  std::uint32_t ingress_link = 0, egress_link = 0;
  bool operator==(const HookState&) const = default;
};

void PrintTo(const HookState& state, std::ostream* out) {
  *out << "ingress filters: " << state.ingress_filters << "egress filters: " << state.egress_filters
       << "tcx ingress id " << state.ingress_link << ", egress id " << state.egress_link;
}

HookState hook_state(const std::string& iface) {
  auto listed = [&](const char* side) {
    return run_command({"tc", "filter", "show", "dev", iface, side}).stdout_text;
  };
  return HookState{listed("ingress"), listed("egress"),
                   test::tcx_program_id(iface, TcHook::ingress, "wemb_ingress"),
                   test::tcx_program_id(iface, TcHook::egress, "wemb_egress")};
}

// A copy of the daemon's binary: another file with the same bytes, as an operator makes by
// copying it to a second place.
std::filesystem::path copy_daemon(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(test::daemon_path(), to,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
  return to;
}

// Words put before the daemon's path that start `program` in its place, with the same
// arguments (none: the build's daemon itself).
std::vector<std::string> started_from(const std::filesystem::path& program) {
  if (program.empty()) return {};
  return {"sh", "-c", "shift; exec \"$0\" \"$@\"", program.string()};
}

// A daemon running from any file of this program holds the interface: a second start, from
// another copy at another path or under another name, or after the first one's file was
// replaced on disk, is refused before it touches the hooks, and the first runs on with its
// lease and its hooks.
TEST(StartStop, AnotherCopyOfTheDaemonIsRefusedWhileTheFirstRuns) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  enum class Copy { elsewhere, renamed, first_replaced };
  struct Row {
    const char* name;
    const char* backend;
    Copy copy;
  };
  const Row rows[] = {
      {"netlink: a copy in another directory", "netlink", Copy::elsewhere},
      {"tcx: a copy in another directory", "tcx", Copy::elsewhere},
      {"netlink: a copy under another name", "netlink", Copy::renamed},
      {"netlink: the first one's file replaced on disk", "netlink", Copy::first_replaced},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const auto lease = lease_path(kLeaseDirectory, iface);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::TempDir dir;
    std::filesystem::path first_program, second_program;
    switch (row.copy) {
      case Copy::elsewhere:
        second_program = copy_daemon(dir.path() / "elsewhere" / "marrowtide-pellmoray");
        break;
      case Copy::renamed:
        second_program = copy_daemon(dir.path() / "mp-engine");
        break;
      case Copy::first_replaced:
        first_program = copy_daemon(dir.path() / "marrowtide-pellmoray");
        break;
    }
    const std::vector<std::string> arguments{"--iface", iface, "--enable-traffic", "--tc-backend",
                                             row.backend};
    auto first = start_daemon(launch(arguments, started_from(first_program)));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_line(kServing)) << first->stderr_text();
    if (row.copy == Copy::first_replaced) {
      // An upgrade: the running file is removed and a new one put in its place.
      std::filesystem::remove(first_program);
      second_program = copy_daemon(first_program);
    }
    const auto lease_text = test::read_file(lease);
    const auto hooks = hook_state(iface);
    ASSERT_NE(hooks, HookState{}) << "nothing attached";

    auto second = start_daemon(launch(arguments, started_from(second_program)));
    ASSERT_TRUE(second);
    // A refused start ends at once; the bound only keeps a second daemon that runs on from
    // hanging the test.
    const auto refused = second->wait_exit(std::chrono::seconds(30));
    EXPECT_TRUE(refused.exited);
    EXPECT_EQ(refused.code, 1) << refused.stderr_text;
    EXPECT_EQ(refused.last_stderr_line(),
              fmt::format("Error: interface '{}' is already owned by marrowtide-pellmoray "
                          "process {}",
                          iface, first->pid()));
    EXPECT_EQ(test::read_file(lease), lease_text);
    EXPECT_EQ(hook_state(iface), hooks);
    EXPECT_TRUE(answers_health(first->port())) << first->stderr_text();

    stop_orderly(*first, SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(lease));
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
    EXPECT_TRUE(test::tcx_program_names(iface, TcHook::ingress).empty());
  }
}

// Sends signals to one process until told to stop, through a descriptor of that process, so
// that none can reach another process that takes its pid after it has been reaped.
class SignalStream {
 public:
  SignalStream(pid_t pid, int first, std::vector<int> then)
      : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    send(first);
    sender_ = std::thread([this, then = std::move(then)] {
      for (std::size_t i = 0; !done_.load(); ++i) {
        send(then[i % then.size()]);
        // The pace of the stream, not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~SignalStream() {
    done_.store(true);
    sender_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  bool open() const { return pidfd_ >= 0; }

 private:
  void send(int signal) const { ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0); }

  const int pidfd_;
  std::atomic<bool> done_{false};
  std::thread sender_;
};

// A stop signal, and the same or another one again and again until the process is gone: the
// first starts the orderly stop, every later one is swallowed, whatever step the stop is at,
// so the daemon ends with status 0 and leaves neither its lease nor a filter.
TEST(StartStop, AStreamOfStopSignalsUntilTheEndStillStopsInOrder) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    int first;
    std::vector<int> then;
  };
  const Row rows[] = {
      {"SIGTERM, then SIGINT every millisecond", SIGTERM, {SIGINT}},
      {"SIGINT, then every stop signal in turn", SIGINT, {SIGTERM, SIGHUP, SIGQUIT, SIGINT}},
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const auto lease = lease_path(kLeaseDirectory, iface);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto daemon = start_daemon(
        launch({"--iface", iface, "--enable-traffic", "--enable-dns", "--tc-backend", "netlink"}));
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kServing)) << daemon->stderr_text();
    DaemonExit exit;
    {
      const SignalStream stream(daemon->pid(), row.first, row.then);
      ASSERT_TRUE(stream.open());
      exit = daemon->wait_exit();
    }
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.code << "\n" << exit.stderr_text;
    EXPECT_EQ(exit.code, 0) << exit.stderr_text;
    EXPECT_EQ(exit.last_stderr_line(),
              std::string("[INFO  marrowtide_pellmoray::command] ") + kStopped);
    EXPECT_EQ(daemon->count_lines("Received shutdown signal, gracefully shutting down..."), 1u);
    EXPECT_FALSE(std::filesystem::exists(lease));
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
  }
}

}  // namespace
}  // namespace mp

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "ebpf/netlink_filter.hpp"
#include "ebpf/tc_hook.hpp"
#include "engine_guard/lease.hpp"
#include "support/dummy_program.hpp"
#include "support/eventually.hpp"
#include "support/hook_state.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/thread_states.hpp"

// What the daemon does when the interface's hooks are not what it attaches to: a legacy
// ingress qdisc in clsact's place, a priority another tool's filter holds.
namespace mp {
namespace tc_hooks_test {

using test::DaemonLaunch;
using test::DaemonProcess;
using test::DummyProgram;
using test::start_daemon;
using test::stop_orderly;
using test::tc_filter_programs;
using Names = std::vector<std::string>;

constexpr const char* kHooksAttached = "TC backend options: ";
constexpr const char* kListening = "HTTP server listening on 127.0.0.1:";

// The `data` of the health reply; null when there is no answer.
nlohmann::ordered_json health_of(std::uint16_t port) {
  try {
    const auto reply = testing::exchange(
        port, "GET /api/v1/system/health HTTP/1.1\r\nHost: localhost\r\n\r\n", false);
    const auto at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return nullptr;
    const auto body = nlohmann::ordered_json::parse(reply.substr(at + 4), nullptr, false);
    if (!body.is_object() || !body.contains("data")) return nullptr;
    return body["data"];
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Runs tc commands while the daemon is stopped, so that its once-a-second look at the hooks
// cannot fall between them.
void with_daemon_held(const DaemonProcess& daemon,
                      const std::vector<std::vector<std::string>>& commands) {
  daemon.send_signal(SIGSTOP);
  EXPECT_TRUE(test::eventually([&] { return test::all_threads_stopped(daemon.pid()); }));
  for (const auto& command : commands) {
    const auto done = test::run_checked(command);
    EXPECT_TRUE(done.has_value()) << fmt::format("{}", fmt::join(command, " ")) << ": "
                                  << done.error().message();
  }
  daemon.send_signal(SIGCONT);
}

// "the qdisc at ffff: of {iface} is ingress, not clsact: ..." as the daemon words it.
std::string ingress_qdisc_in_the_way(const std::string& iface) {
  return fmt::format(
      "the qdisc at ffff: of {} is ingress, not clsact: the netlink backend needs clsact there",
      iface);
}

bool has_ingress_qdisc(const std::string& iface) {
  const auto shown = test::run_checked({"tc", "qdisc", "show", "dev", iface});
  return shown && shown->stdout_text.find("qdisc ingress ffff:") != std::string::npos;
}

// The legacy ingress qdisc takes filters for either side and runs them all on ingress: the
// netlink backend would count uploads twice and downloads never. Such a start is refused and
// touches nothing; tcx links do not hang on a qdisc and start beside it.
TEST(TcHooks, ALegacyIngressQdiscRefusesANetlinkStartButNotATcxOne) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    std::vector<std::string> tc_options;
    bool refused;
  };
  const Row rows[] = {
      {"netlink: refused", {"--tc-backend", "netlink"}, true},
      {"netlink with a priority: refused",
       {"--tc-backend", "netlink", "--netlink-priority", "9"},
       true},
      {"tcx: started beside it", {"--tc-backend", "tcx"}, false},
  };
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    const auto& iface = net->host_if();
    ASSERT_TRUE(
        test::run_checked({"tc", "qdisc", "add", "dev", iface, "handle", "ffff:", "ingress"}));
    auto theirs =
        NetlinkFilter::attach(stranger->fd(), test::interface_index(iface), TcHook::ingress, 5);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().message();

    std::vector<std::string> arguments = {"--iface", iface, "--enable-traffic"};
    arguments.insert(arguments.end(), row.tc_options.begin(), row.tc_options.end());
    auto daemon = start_daemon(DaemonLaunch{arguments, true, {}});
    ASSERT_TRUE(daemon);
    if (row.refused) {
      // A refused start ends at once; the bound only keeps a daemon that runs on from hanging
      // the test.
      const auto exit = daemon->wait_exit(std::chrono::seconds(30));
      EXPECT_TRUE(exit.exited);
      EXPECT_EQ(exit.code, 1) << exit.stderr_text;
      EXPECT_EQ(exit.last_stderr_line(),
                fmt::format("Error: Failed to attach shared ingress program to {}: {}", iface,
                            ingress_qdisc_in_the_way(iface)));
    } else {
      ASSERT_TRUE(daemon->wait_for_line(kHooksAttached)) << daemon->stderr_text();
      EXPECT_EQ(test::tcx_program_names(iface, TcHook::ingress), Names{"wemb_ingress"});
      EXPECT_EQ(test::tcx_program_names(iface, TcHook::egress), Names{"wemb_egress"});
      stop_orderly(*daemon, SIGTERM);
    }
    EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"mp_stranger"});
    EXPECT_TRUE(has_ingress_qdisc(iface));
    EXPECT_TRUE(test::tcx_program_names(iface, TcHook::ingress).empty());
    EXPECT_FALSE(std::filesystem::exists(lease_path(kLeaseDirectory, iface)));
  }
}

// A tool that swaps the clsact qdisc for the legacy ingress one takes our filters with clsact.
// The daemon does not put them back under the ingress qdisc: health is degraded, naming it,
// until clsact is back (put there by the tool, or added by the daemon once the qdisc is gone).
// The stop deletes only filters of ours, so a stranger's under the ingress qdisc stays.
TEST(TcHooks, AnIngressQdiscSwappedInWhileRunningDegradesHealthUntilClsactIsBack) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    std::vector<std::vector<std::string>> put_back;  // "{iface}" is filled in; none: stop
  };
  const Row rows[] = {
      {"the ingress qdisc removed: the daemon adds clsact",
       {{"tc", "qdisc", "del", "dev", "{iface}", "ingress"}}},
      {"the ingress qdisc replaced by clsact",
       {{"tc", "qdisc", "del", "dev", "{iface}", "ingress"},
        {"tc", "qdisc", "add", "dev", "{iface}", "clsact"}}},
      {"stopped while the ingress qdisc is there", {}},
  };
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    const auto& iface = net->host_if();
    auto fill = [&](std::vector<std::vector<std::string>> commands) {
      for (auto& command : commands) {
        for (auto& word : command) {
          if (word == "{iface}") word = iface;
        }
      }
      return commands;
    };
    auto daemon = start_daemon(
        DaemonLaunch{{"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"}, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();
    const auto port = daemon->port();
    ASSERT_TRUE(test::eventually([&] { return health_of(port)["state"] == "healthy"; }))
        << health_of(port).dump();

    with_daemon_held(
        *daemon, fill({{"tc", "qdisc", "del", "dev", "{iface}", "clsact"},
                       {"tc", "qdisc", "add", "dev", "{iface}", "handle", "ffff:", "ingress"}}));
    auto theirs =
        NetlinkFilter::attach(stranger->fd(), test::interface_index(iface), TcHook::ingress, 5);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
    const auto reason = fmt::format("interface {} cannot take its classifiers: {}", iface,
                                    ingress_qdisc_in_the_way(iface));
    nlohmann::ordered_json health;
    EXPECT_TRUE(test::eventually([&] {
      health = health_of(port);
      return health["reasons"] == nlohmann::ordered_json::array({reason});
    })) << health.dump();
    EXPECT_EQ(health["state"], "degraded");
    EXPECT_EQ(health["dataPlane"], "unavailable");
    EXPECT_EQ(daemon->count_lines(fmt::format(
                  "[ERROR marrowtide_pellmoray::ebpf::shared] Failed to attach the classifiers to "
                  "{} again: {}",
                  iface, ingress_qdisc_in_the_way(iface))),
              1u)
        << daemon->stderr_text();
    // Nothing of ours under the ingress qdisc, on either side it answers for.
    EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"mp_stranger"});
    EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"mp_stranger"});

    const auto back_line = fmt::format(
        "[INFO  marrowtide_pellmoray::ebpf::shared] Interface {} has its ingress and egress "
        "classifiers again: classifiers attached again",
        iface);
    EXPECT_EQ(daemon->count_lines(back_line), 0u) << daemon->stderr_text();

    if (row.put_back.empty()) {
      stop_orderly(*daemon, SIGTERM);
      EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"mp_stranger"});
      EXPECT_TRUE(has_ingress_qdisc(iface));
      continue;
    }
    with_daemon_held(*daemon, fill(row.put_back));
    EXPECT_TRUE(daemon->wait_for_line(back_line)) << daemon->stderr_text();
    EXPECT_TRUE(test::eventually([&] {
      health = health_of(port);
      return health["state"] == "healthy";
    })) << health.dump();
    EXPECT_EQ(health["reasons"], nlohmann::ordered_json::array());
    EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
    EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
    stop_orderly(*daemon, SIGTERM);
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
  }
}

// With a fixed priority that another tool's filter holds on one hook, every re-attach puts the
// other hook's classifier on and takes it off again. Only the failures are logged (by the
// repeat counter), and the success once, when both hooks are back.
TEST(TcHooks, AReattachFailingOnOneHookLogsNoSuccessUntilBothHooksAreBack) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  auto daemon = start_daemon(DaemonLaunch{
      {"--iface", iface, "--enable-traffic", "--tc-backend", "netlink", "--netlink-priority", "7"},
      true,
      {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();

  // Our egress filter deleted and priority 7 taken for IPv4 by a filter of another kind.
  with_daemon_held(*daemon, {{"tc", "filter", "del", "dev", iface, "egress", "pref", "7"},
                             {"tc", "filter", "add", "dev", iface, "egress", "protocol", "ip",
                              "pref", "7", "u32", "match", "u32", "0", "0", "classid", "1:1"}});
  ASSERT_TRUE(daemon->wait_for_line(fmt::format("Interface {} lost its egress classifier", iface)))
      << daemon->stderr_text();
  // Ten attempts in a row failed on the egress hook, each after the ingress one succeeded.
  ASSERT_TRUE(daemon->wait_for_line(fmt::format(
      "[ERROR marrowtide_pellmoray::ebpf::shared] Failed to attach the classifiers to {} again: "
      "Failed to attach shared egress program to {}: Invalid argument (os error 22) (10 "
      "failures in a row)",
      iface, iface)))
      << daemon->stderr_text();

  ASSERT_TRUE(test::run_checked({"tc", "filter", "del", "dev", iface, "egress", "pref", "7"}));
  ASSERT_TRUE(daemon->wait_for_line(fmt::format(
      "Interface {} has its egress classifier again: classifiers attached again", iface)))
      << daemon->stderr_text();
  for (const char* side : {"ingress", "egress"}) {
    SCOPED_TRACE(side);
    // Once at the start, once when both hooks were back.
    EXPECT_EQ(daemon->count_lines(fmt::format(
                  "[INFO  marrowtide_pellmoray::ebpf::shared] Shared {} program successfully "
                  "attached to {}",
                  side, iface)),
              2u)
        << daemon->stderr_text();
  }
  EXPECT_EQ(daemon->count_lines(fmt::format("Classifiers attached to {} again after ", iface)), 1u)
      << daemon->stderr_text();
  EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
  EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
  stop_orderly(*daemon, SIGTERM);
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
}

}  // namespace tc_hooks_test
}  // namespace mp

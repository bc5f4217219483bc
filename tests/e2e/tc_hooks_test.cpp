#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/daemon_steps.hpp"
#include "ebpf/tc_hook.hpp"
#include "support/eventually.hpp"
#include "support/hook_state.hpp"
#include "support/netns.hpp"
#include "support/thread_states.hpp"

// What the daemon does when the interface's hooks are not what it attaches to: a priority
// another tool's filter holds.
namespace mp {
namespace tc_hooks_test {

using test::DaemonLaunch;
using test::DaemonProcess;
using test::start_daemon;
using test::stop_orderly;
using Names = std::vector<std::string>;

constexpr const char* kListening = "HTTP server listening on 127.0.0.1:";

Names bpf_filters(const std::string& iface, TcHook hook) {
  Names names;
  for (const auto& f : test::tc_filters_shown(iface, hook)) names.push_back(f.program);
  return names;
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
  EXPECT_EQ(bpf_filters(iface, TcHook::ingress), Names{"wemb_ingress"});
  EXPECT_EQ(bpf_filters(iface, TcHook::egress), Names{"wemb_egress"});
  stop_orderly(*daemon, SIGTERM);
  EXPECT_TRUE(bpf_filters(iface, TcHook::ingress).empty());
  EXPECT_TRUE(bpf_filters(iface, TcHook::egress).empty());
}

}  // namespace tc_hooks_test
}  // namespace mp

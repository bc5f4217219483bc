#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_tools.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// What the daemon inherits from the program that starts it must not change what its own calls
// see. A launcher that leaves SIGCHLD ignored has the kernel reap every command the daemon runs,
// so their exit statuses are gone: failed neighbour flushes and a failed `conntrack -L` must
// still be seen as failures and logged.
TEST(LauncherSettings, FailedCommandsAreSeenAsFailedWhateverSigchldTheLauncherLeaves) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto real_ip = test::find_on_path("ip");
  ASSERT_FALSE(real_ip.empty());
  test::TempDir tools;
  test::write_tool(tools.path(), "ip",
                   fmt::format("#!/bin/sh\n"
                               "[ \"$2 $3\" = 'neigh flush' ] && exit 2\n"
                               "exec '{}' \"$@\"\n",
                               real_ip.string()));
  test::write_tool(tools.path(), "conntrack",
                   "#!/bin/sh\necho 'conntrack v1.4.7 (conntrack-tools): Operation failed: table "
                   "unavailable' >&2\nexit 1\n");
  const test::PathPrefix path(tools.path());

  struct Row {
    const char* name;
    std::vector<std::string> launcher;
  };
  // bash, not sh: dash sets a trap of '' as a handler of its own, which exec does not keep.
  const Row rows[] = {
      {"SIGCHLD left at its default", {"bash", "-c", "exec \"$@\"", "bash"}},
      {"SIGCHLD left ignored", {"bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto daemon = test::start_daemon(test::DaemonLaunch{
        {"--iface", net->host_if(), "--enable-traffic", "--enable-connection",
         "--traffic-neighbor-flush-enable", "--traffic-neighbor-flush-interval", "1"},
        true,
        row.launcher});
    ASSERT_TRUE(daemon);
    // Bounds against hanging: each line comes within a few seconds of the start.
    EXPECT_TRUE(
        daemon->wait_for_line(fmt::format("ip -4 neigh flush dev {} failed", net->host_if()), 30s))
        << daemon->stderr_text();
    EXPECT_TRUE(
        daemon->wait_for_line(fmt::format("ip -6 neigh flush dev {} failed", net->host_if()), 30s))
        << daemon->stderr_text();
    EXPECT_TRUE(daemon->wait_for_line(
        "[ERROR marrowtide_pellmoray::monitor::connection] Failed to parse connection statistics: "
        "Failed to execute conntrack -L: conntrack v1.4.7 (conntrack-tools): Operation failed: "
        "table unavailable",
        30s))
        << daemon->stderr_text();
    test::stop_orderly(*daemon);
  }
}

}  // namespace
}  // namespace mp

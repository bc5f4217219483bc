#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "e2e/daemon_steps.hpp"
#include "engine_guard/lease.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/hook_state.hpp"
#include "support/lan_bridge.hpp"
#include "support/netns.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"
#include "utils/file_modes.hpp"
#include "utils/owned_fd.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// How long a stop may take here. On a quiet machine the daemon keeps 2 s with room to spare
// (a supervisor's stop time-out is often 5 s); the bound leaves room for a sanitizer build on a
// loaded machine and is still well under the 10 s time limit that a hung tool, which sleeps for
// minutes, would otherwise hold the stop for.
constexpr auto kStopBound = 8s;

// How a hanging tool hangs: as a script whose child is wedged (the script waits for it), or as
// the wedged program itself.
enum class Hang { in_a_child, in_place };

// What a hanging run does: records "<its group> <tool>" in `groups` (it leads a process group of
// its own), then sleeps.
std::string hang_script(const std::filesystem::path& groups, Hang how) {
  return fmt::format("echo \"$$ $(basename \"$0\")\" >> '{}'\n{}sleep 600\n", groups.string(),
                     how == Hang::in_place ? "exec " : "");
}

// Router tools that hang, as a wedged ubus or Wi-Fi driver makes them, each in the work of
// another task:
//   - ubus: the host hints of the hostname refresh. `ubus list` answers at once (no access
//     points), so the device task's discovery goes on to the Wi-Fi port;
//   - iw: the channel of that port, asked by the device task;
//   - ip: `ip -6 neigh show dev`, the second half of the neighbour table that the traffic cycle
//     reads for a device it does not know yet. Start-up reads that table first: its run, like
//     every other `ip` command, is handed on to the real tool.
void write_hanging_tools(const std::filesystem::path& dir, const std::filesystem::path& groups,
                         const std::filesystem::path& real_ip, Hang how = Hang::in_a_child) {
  const auto hang = hang_script(groups, how);
  test::write_tool(dir, "ubus", "#!/bin/sh\n[ \"$1\" = list ] && exit 0\n" + hang);
  test::write_tool(dir, "iw", "#!/bin/sh\n" + hang);
  test::write_tool(
      dir, "ip",
      fmt::format("#!/bin/sh\n"
                  "if [ \"$1 $2 $3 $4\" = '-6 neigh show dev' ] && ! mkdir '{}' 2>/dev/null; then\n"
                  "{}fi\n"
                  "exec '{}' \"$@\"\n",
                  (dir / "start-up read").string(), hang, real_ip.string()));
}

// An `ip` that hangs on its first run whose arguments match the shell pattern `arguments` (the
// marker directory tells the first) and hands every other run to the real tool.
void write_ip_hanging_once(const std::filesystem::path& dir, const std::filesystem::path& marker,
                           const std::filesystem::path& groups,
                           const std::filesystem::path& real_ip, std::string_view arguments) {
  test::write_tool(dir, "ip",
                   fmt::format("#!/bin/sh\n"
                               "case \"$*\" in {})\n"
                               "  mkdir '{}' 2>/dev/null && {{\n{}}}\n"
                               "esac\n"
                               "exec '{}' \"$@\"\n",
                               arguments, marker.string(), hang_script(groups, Hang::in_a_child),
                               real_ip.string()));
}

// The hanging runs so far: tool name -> process group.
std::map<std::string, pid_t> hanging_runs(const std::filesystem::path& groups) {
  std::map<std::string, pid_t> runs;
  if (!std::filesystem::exists(groups)) return runs;
  const std::string text = test::read_file(groups);
  for (const auto line : split_lines(text)) {
    const auto words = split_whitespace(line);
    if (words.size() != 2) continue;
    runs.emplace(std::string(words[1]), std::atoi(std::string(words[0]).c_str()));
  }
  return runs;
}

// The daemon's interface is a LAN bridge with a Wi-Fi port (so the device task asks `iw` about
// it), the hanging tools come first on PATH, and whatever they leave is killed at the end.
class StopWithHungTools : public ::testing::Test {
 protected:
  void SetUp() override {
    MP_SKIP_UNLESS_ROOT("needs root for namespaces, bridges and eBPF");
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    net_.emplace(std::move(*net));
    // The device stays unknown until its first IPv4 traffic: no IPv6 neighbour entry (a router
    // solicitation to a forwarding host makes one) lists it at start-up.
    ASSERT_EQ(net_->exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).exit_code, 0);
    // The port's name is its network's own: the port of the test before goes with that test's
    // namespace, which the kernel deletes a little later, so a name shared by every test of this
    // process could still be taken.
    auto bridge = test::LanBridge::create(
        fmt::format("mphb{}", ::getpid()),
        {{&*net_, fmt::format("wlan{}", net_->host_if().substr(std::string_view("mph").size()))}});
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message();
    bridge_.emplace(std::move(*bridge));
    real_ip_ = test::find_on_path("ip");
    ASSERT_FALSE(real_ip_.empty());
    write_hanging_tools(tools_.path(), groups(), real_ip_);
    path_.emplace(tools_.path());
  }

  std::filesystem::path groups() const { return tools_.path() / "groups"; }

  // The groups of the hanging runs so far, each killed at the end should it outlive the test.
  std::map<std::string, pid_t> hanging() {
    auto runs = hanging_runs(groups());
    for (const auto& [tool, group] : runs) reaper_.watch(group);
    return runs;
  }

  // What the hanging runs left: every group must be gone once the daemon has ended.
  void expect_no_run_left() {
    for (const auto& [tool, group] : hanging()) {
      SCOPED_TRACE(tool);
      EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }, 5s));
    }
  }

  std::optional<test::TestNetwork> net_;
  std::optional<test::LanBridge> bridge_;
  std::filesystem::path real_ip_;
  test::TempDir tools_;
  std::optional<test::PathPrefix> path_;
  test::GroupReaper reaper_;
};

// A stop while ubus, iw and ip hang in the hostname refresh, the device task and the traffic
// cycle: each would hold the stop until its 10 s time limit. The stop ends them at once, the
// traffic module still saves, and nothing the tools started is left. The daemon is killed past
// the bound.
TEST_F(StopWithHungTools, EndsTheHangingCommandsAtOnceAndSaves) {
  auto daemon =
      test::start_daemon(test::DaemonLaunch{{"--iface", bridge_->name(), "--enable-traffic",
                                             "--traffic-enable-storage", "--log-level", "debug"},
                                            true,
                                            {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
      << daemon->stderr_text();
  // Traffic of a device the cycle does not know yet.
  ASSERT_TRUE(net_->ping_until_answered());
  ASSERT_TRUE(test::eventually([&] { return hanging().size() == 3; })) << daemon->stderr_text();

  daemon->send_signal(SIGTERM);
  const auto exit = daemon->wait_exit(kStopBound);
  EXPECT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find(test::kStopped), std::string::npos) << exit.stderr_text;
  const auto accumulators = daemon->data_dir() / "metrics" / "longterm" / "accumulator.json";
  EXPECT_NE(exit.stderr_text.find(fmt::format("accumulator(s) to {}", accumulators.string())),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(accumulators));
  EXPECT_TRUE(std::filesystem::exists(daemon->data_dir() / "traffic_quotas.json"));
  expect_no_run_left();
}

// A start that fails (here on a policy file that cannot be read) stops the tasks it had begun:
// the device task's first discovery, asking `iw` about the Wi-Fi port, is ended (or refused) the
// same way, and the error reaches the caller within the same bound of the hanging run's start.
// The bound counts from there: how long a loaded machine takes to get that far is not the
// daemon's to keep.
TEST_F(StopWithHungTools, AFailedStartEndsTheHangingCommandsToo) {
  test::TempDir data;
  test::write_file(data.path() / "policies-v1.json", "{");
  auto daemon = test::start_daemon(test::DaemonLaunch{
      {"--iface", bridge_->name(), "--enable-traffic", "--data-dir", data.path().string(), "--port",
       std::to_string(test::free_loopback_port())},
      false,
      {}});
  ASSERT_TRUE(daemon);
  const auto exit = daemon->wait_exit(60s);
  EXPECT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.code, 1) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find("Error: "), std::string::npos) << exit.stderr_text;
  if (std::filesystem::exists(groups())) {
    // The file was last written as the last hanging run began.
    const auto since =
        std::filesystem::file_time_type::clock::now() - std::filesystem::last_write_time(groups());
    EXPECT_LT(since, kStopBound) << exit.stderr_text;
  }
  expect_no_run_left();
}

// A stop signal while the daemon is still starting: here while an `ip` run hangs at one step of
// the start (the last one with the classifiers already on), or while the lock under which leases
// are judged is held by another start. The step is ended at once, nothing more is started, what
// was taken (the lease, the classifiers) is given back, and the daemon exits as an orderly stop
// does, without an error. A hanging step used to hold the start for its 10 s time limit (a held
// lock for as long as it was held) before the signal was even looked at.
TEST_F(StopWithHungTools, AStopSignalDuringStartUpEndsItAtOnce) {
  struct Row {
    const char* name;
    // The arguments (a shell pattern) of the `ip` run that hangs; none: the lock is held.
    const char* hanging_ip;
    std::vector<std::string> options = {};
    bool attached = false;  // whether the classifiers are on by then
    bool quiet = false;     // logs at warning and above only: the stop is not logged
  };
  const Row rows[] = {
      {"the interface's address, before the lease is taken", "'addr show'*"},
      {"the wait for the lease's lock", nullptr},
      {"the first neighbour listing, with the lease held", "'-4 neigh show'*"},
      // Only the DNS module's device listing asks for every interface's addresses.
      {"the DNS module's first address listing, with the classifiers on",
       "'-6 addr show'",
       {"--enable-dns"},
       true},
      // The stop comes before the options are checked, and is logged at their level all the same.
      {"the interface's address, logging warnings only",
       "'addr show'*",
       {"--log-level", "warn"},
       false,
       true},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const auto row_groups = tools_.path() / fmt::format("groups-{}", i);
    std::optional<OwnedFd> lease_lock;
    if (row.hanging_ip != nullptr) {
      write_ip_hanging_once(tools_.path(), tools_.path() / fmt::format("hung-{}", i), row_groups,
                            real_ip_, row.hanging_ip);
    } else {
      ASSERT_FALSE(make_directories(std::filesystem::path(kLeaseDirectory)));
      lease_lock.emplace(::open(kLeaseDirectory.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(lease_lock->get(), LOCK_EX), 0);
    }
    std::vector<std::string> arguments{"--iface", bridge_->name(), "--enable-traffic",
                                       "--tc-backend", "netlink"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    auto daemon = test::start_daemon(test::DaemonLaunch{arguments, true, {}});
    ASSERT_TRUE(daemon);
    pid_t group = 0;
    if (row.hanging_ip != nullptr) {
      ASSERT_TRUE(test::eventually([&] { return hanging_runs(row_groups).contains("ip"); }))
          << daemon->stderr_text();
      group = hanging_runs(row_groups).at("ip");
      reaper_.watch(group);
    } else {
      // The report is the last step before the engine check and the lease.
      ASSERT_TRUE(daemon->wait_for_line("Enabled monitoring modules")) << daemon->stderr_text();
    }

    daemon->send_signal(SIGTERM);
    const auto exit = daemon->wait_exit(kStopBound);
    lease_lock.reset();
    EXPECT_TRUE(exit.exited) << exit.stderr_text;
    EXPECT_EQ(exit.code, 0) << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text.find("Received shutdown signal, gracefully shutting down...") ==
                  std::string::npos,
              row.quiet)
        << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text.find("Error: "), std::string::npos) << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text.find("Loading shared eBPF programs") != std::string::npos,
              row.attached)
        << exit.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(lease_path(kLeaseDirectory, bridge_->name())));
    for (const auto hook : {TcHook::ingress, TcHook::egress}) {
      EXPECT_TRUE(test::tc_filter_programs(bridge_->name(), hook).empty());
      EXPECT_TRUE(test::tcx_program_names(bridge_->name(), hook).empty());
    }
    if (group > 0) {
      EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }, 5s));
    }
  }
}

// A daemon killed outright can stop nothing itself: the commands it runs must end with it,
// whichever of its threads started them (the hostname refresh's ubus and the device task's iw
// on the general lane, the traffic cycle's ip on its own). Here each hangs as the wedged program
// itself, as the `brctl showmacs` runs that killed daemons left behind did; those ran on with
// parent 1 for minutes.
TEST_F(StopWithHungTools, CommandsEndWithADaemonKilledOutright) {
  write_hanging_tools(tools_.path(), groups(), real_ip_, Hang::in_place);
  auto daemon = test::start_daemon(
      test::DaemonLaunch{{"--iface", bridge_->name(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
      << daemon->stderr_text();
  ASSERT_TRUE(net_->ping_until_answered());
  ASSERT_TRUE(test::eventually([&] { return hanging().size() == 3; })) << daemon->stderr_text();

  daemon->send_signal(SIGKILL);
  const auto exit = daemon->wait_exit();
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.code, SIGKILL);
  // The lease a killed daemon leaves is stale; the next start would replace it.
  std::filesystem::remove(lease_path(kLeaseDirectory, bridge_->name()));
  for (const auto& [tool, group] : hanging()) {
    SCOPED_TRACE(tool);
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }, 10s));
  }
}

}  // namespace
}  // namespace mp

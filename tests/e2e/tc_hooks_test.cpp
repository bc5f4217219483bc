#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "ebpf/netlink_filter.hpp"
#include "ebpf/tc_hook.hpp"
#include "ebpf/tcx_link.hpp"
#include "engine_guard/lease.hpp"
#include "support/dummy_program.hpp"
#include "support/eventually.hpp"
#include "support/hook_state.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/thread_states.hpp"
#include "utils/text.hpp"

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

// Changes the hooks while the daemon is stopped, so that its once-a-second look at them cannot
// fall between the steps.
void with_daemon_held(const DaemonProcess& daemon, const std::function<void()>& change) {
  daemon.send_signal(SIGSTOP);
  EXPECT_TRUE(test::eventually([&] { return test::all_threads_stopped(daemon.pid()); }));
  change();
  daemon.send_signal(SIGCONT);
}

void run_each(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    const auto done = test::run_checked(command);
    EXPECT_TRUE(done.has_value()) << fmt::format("{}", fmt::join(command, " ")) << ": "
                                  << done.error().message();
  }
}

void with_daemon_held(const DaemonProcess& daemon,
                      const std::vector<std::vector<std::string>>& commands) {
  with_daemon_held(daemon, [&] { run_each(commands); });
}

// The standard-error lines that are exactly `line`: a repeat counter's report, which carries the
// line with its count after it, is not one of them.
std::size_t count_exact_lines(const DaemonProcess& daemon, std::string_view line) {
  const auto text = daemon.stderr_text();
  return static_cast<std::size_t>(std::ranges::count(split_lines(text), line));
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
// The stop deletes only filters of ours, so a stranger's under the ingress qdisc stays. A look
// at the hooks that the swap straddles may see the egress filter gone and not yet the ingress
// one; the lines name what each look finds, so both are named lost and then back.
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
    EXPECT_TRUE(daemon->wait_for_line(
        fmt::format("[ERROR marrowtide_pellmoray::ebpf::shared] Interface {} lost its ingress and "
                    "egress classifiers: ",
                    iface)))
        << daemon->stderr_text();
    // Logged once, then only counted. Counted once a later line is in, so that every line
    // before it is too.
    const auto blocked_line = fmt::format(
        "[ERROR marrowtide_pellmoray::ebpf::shared] Failed to attach the classifiers to {} again: "
        "{}",
        iface, ingress_qdisc_in_the_way(iface));
    EXPECT_TRUE(daemon->wait_for_line(blocked_line)) << daemon->stderr_text();
    const auto reason = fmt::format("interface {} cannot take its classifiers: {}", iface,
                                    ingress_qdisc_in_the_way(iface));
    nlohmann::ordered_json health;
    EXPECT_TRUE(test::eventually([&] {
      health = health_of(port);
      return health["reasons"] == nlohmann::ordered_json::array({reason});
    })) << health.dump();
    EXPECT_EQ(health["state"], "degraded");
    EXPECT_EQ(health["dataPlane"], "unavailable");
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
      EXPECT_EQ(count_exact_lines(*daemon, blocked_line), 1u) << daemon->stderr_text();
      EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"mp_stranger"});
      EXPECT_TRUE(has_ingress_qdisc(iface));
      continue;
    }
    with_daemon_held(*daemon, fill(row.put_back));
    EXPECT_TRUE(daemon->wait_for_line(back_line)) << daemon->stderr_text();
    EXPECT_EQ(count_exact_lines(*daemon, blocked_line), 1u) << daemon->stderr_text();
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

// The loader's lines logged between `from` and `to`, by the run of failed re-attaches they open:
// the lines just before each run's first failure line ("Failed to attach the classifiers to ...
// again: ...", which a repeat only counts). Lines that open no run are `stray`.
struct LoaderLinesByRun {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> stray;
};

LoaderLinesByRun loader_lines_by_run(const std::string& text, std::string_view from,
                                     std::string_view to, const std::string& iface) {
  const auto failure = fmt::format("] Failed to attach the classifiers to {} again: ", iface);
  LoaderLinesByRun found;
  std::vector<std::string> pending;
  bool inside = false;
  for (const std::string_view line : split_lines(text)) {
    if (!inside) {
      inside = line.find(from) != std::string::npos;
      continue;
    }
    if (line.find(to) != std::string::npos) break;
    if (line.starts_with("[ERROR libbpf] ")) {
      pending.emplace_back(line);
    } else if (line.find(failure) != std::string::npos && !line.ends_with(" failures in a row)")) {
      found.runs.push_back(std::exchange(pending, {}));
    } else if (line.find(" marrowtide_pellmoray::ebpf::shared] ") != std::string::npos &&
               !line.ends_with(" failures in a row)")) {
      // Another line about the hooks came between them; the other modules' lines may come
      // anywhere.
      found.stray.insert(found.stray.end(), pending.begin(), pending.end());
      pending.clear();
    }
  }
  found.stray.insert(found.stray.end(), pending.begin(), pending.end());
  return found;
}

// With a fixed priority that another tool's filter holds on one hook, every re-attach of that
// hook fails. Only the failures are logged (by the repeat counter), the loader's own lines of the
// refusal with the first failure of each run, not with its repeats, and the success once, of that
// hook only, when it is back. What the loader writes is its own: libbpf 1.1 reads sixteen bytes
// past the end of the kernel's reply for its "Kernel error message", so a stale attribute there
// can give one attempt other lines (which then open a run of their own).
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
  // Ten attempts in a row failed on the egress hook.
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
  // Once at the start; the egress one once more, when it went back on.
  for (const auto& [side, times] : {std::pair{"ingress", 1u}, std::pair{"egress", 2u}}) {
    SCOPED_TRACE(side);
    EXPECT_EQ(daemon->count_lines(fmt::format(
                  "[INFO  marrowtide_pellmoray::ebpf::shared] Shared {} program successfully "
                  "attached to {}",
                  side, iface)),
              times)
        << daemon->stderr_text();
  }
  const auto loader_lines =
      loader_lines_by_run(daemon->stderr_text(), fmt::format("Interface {} lost its ", iface),
                          fmt::format("Interface {} has its ", iface), iface);
  EXPECT_FALSE(loader_lines.runs.empty()) << daemon->stderr_text();
  for (const auto& run : loader_lines.runs) {
    EXPECT_FALSE(run.empty()) << "a run of failures without the loader's lines\n"
                              << daemon->stderr_text();
  }
  EXPECT_EQ(loader_lines.stray, std::vector<std::string>{}) << daemon->stderr_text();
  EXPECT_EQ(daemon->count_lines(fmt::format("Classifiers attached to {} again after ", iface)), 1u)
      << daemon->stderr_text();
  EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
  EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
  stop_orderly(*daemon, SIGTERM);
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
  EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
}

// A network reload that recreates the interface with another tool's filter at our fixed
// priority on one hook or on both: the classifiers that can go on go on the new interface and
// count, and those that cannot are named lost, in the line and in health, as when another tool
// takes them off, until the filters go. The interface is there all along: it is not "gone".
TEST(TcHooks, AnInterfaceBackWithHooksTakenNamesTheHooksLost) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    std::vector<std::string> taken;  // the sides another tool's filter holds our priority on
    const char* classifiers;         // as the lines and health name them
  };
  const Row rows[] = {
      {"the ingress hook taken", {"ingress"}, "ingress classifier"},
      {"both hooks taken", {"ingress", "egress"}, "ingress and egress classifiers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    const auto iface = net->host_if();
    auto daemon = start_daemon(DaemonLaunch{{"--iface", iface, "--enable-traffic", "--tc-backend",
                                             "netlink", "--netlink-priority", "7"},
                                            true,
                                            {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();
    const auto port = daemon->port();
    const auto taken = [&](TcHook hook) {
      return std::ranges::find(row.taken, hook == TcHook::ingress ? "ingress" : "egress") !=
             row.taken.end();
    };

    // While the daemon is held, so that its first look at the new interface meets the filters.
    with_daemon_held(*daemon, [&] {
      const auto deleted = net->delete_pair();
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
      const auto recreated = net->recreate_pair();
      ASSERT_TRUE(recreated.has_value()) << recreated.error().message();
      run_each({{"tc", "qdisc", "add", "dev", iface, "clsact"}});
      for (const auto& side : row.taken) {
        run_each({{"tc", "filter", "add", "dev", iface, side, "protocol", "ip", "pref", "7", "u32",
                   "match", "u32", "0", "0", "classid", "1:1"}});
      }
    });
    EXPECT_TRUE(daemon->wait_for_line(fmt::format(
        "[ERROR marrowtide_pellmoray::ebpf::shared] Interface {} lost its {}: its traffic is not "
        "counted, limited or captured until the classifiers are attached again",
        iface, row.classifiers)))
        << daemon->stderr_text();
    const auto lost_reason = nlohmann::ordered_json::array({fmt::format(
        "interface {} lost its {}: its classifiers are not all attached", iface, row.classifiers)});
    nlohmann::ordered_json health;
    EXPECT_TRUE(test::eventually([&] {
      health = health_of(port);
      return health["reasons"] == lost_reason;
    })) << health.dump();
    EXPECT_EQ(health["state"], "degraded");
    EXPECT_EQ(tc_filter_programs(iface, TcHook::egress),
              taken(TcHook::egress) ? Names{} : Names{"wemb_egress"});
    EXPECT_EQ(daemon->count_lines(fmt::format("Interface {} is back", iface)), 0u)
        << daemon->stderr_text();

    for (const auto& side : row.taken) {
      run_each({{"tc", "filter", "del", "dev", iface, side, "pref", "7"}});
    }
    EXPECT_TRUE(daemon->wait_for_line(
        fmt::format("[INFO  marrowtide_pellmoray::ebpf::shared] Interface {} has its {} again: "
                    "classifiers attached again",
                    iface, row.classifiers)))
        << daemon->stderr_text();
    EXPECT_TRUE(test::eventually([&] { return health_of(port)["state"] == "healthy"; }))
        << health_of(port).dump();
    EXPECT_EQ(tc_filter_programs(iface, TcHook::ingress), Names{"wemb_ingress"});
    EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
    stop_orderly(*daemon, SIGTERM);
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
  }
}

// The lines about the hooks (the watch's, the attach's, the loader's) that come after the stop's
// first line, "Received shutdown signal, gracefully shutting down...".
std::vector<std::string> hook_lines_after_the_stop(const std::string& text) {
  std::vector<std::string> lines;
  bool stopping = false;
  for (const std::string_view line : split_lines(text)) {
    if (line.find("] Received shutdown signal, gracefully shutting down...") != std::string::npos) {
      stopping = true;
    }
    if (stopping && (line.find(" marrowtide_pellmoray::ebpf::shared] ") != std::string::npos ||
                     line.find(" libbpf] ") != std::string::npos)) {
      lines.emplace_back(line);
    }
  }
  return lines;
}

// A stop that comes while the watch puts back the classifiers another tool took off ends that
// look before the data plane is released: once the stop is under way nothing is attached or
// logged about the hooks, and the final line stays the last. The signal goes as soon as the look
// says what it found missing, while it attaches; where exactly the stop meets the look varies,
// hence the rounds.
TEST(TcHooks, AStopDuringAReattachEndsItBeforeTheDataPlaneIsReleased) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  constexpr int kRounds = 8;
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  const int ifindex = test::interface_index(iface);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto daemon = start_daemon(
        DaemonLaunch{{"--iface", iface, "--enable-traffic", "--tc-backend", "netlink"}, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();
    for (const auto hook : {TcHook::ingress, TcHook::egress}) {
      const auto removed =
          remove_filters_of_programs(ifindex, hook, {"wemb_ingress", "wemb_egress"});
      ASSERT_TRUE(removed.has_value()) << removed.error().message();
    }
    ASSERT_TRUE(daemon->wait_for_line(fmt::format("Interface {} lost its ", iface)))
        << daemon->stderr_text();
    const auto exit = test::stop_orderly(*daemon, SIGTERM);
    EXPECT_EQ(hook_lines_after_the_stop(exit.stderr_text), std::vector<std::string>{})
        << exit.stderr_text;
    EXPECT_EQ(exit.last_stderr_line(),
              fmt::format("[INFO  marrowtide_pellmoray::command] {}", test::kStopped))
        << exit.stderr_text;
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::ingress).empty());
    EXPECT_TRUE(tc_filter_programs(iface, TcHook::egress).empty());
  }
}

// Our classifier on the ingress hook as the kernel shows it: the netlink filter (handle,
// priority, program) or the tcx link that holds it; empty when none of ours is there.
std::string ingress_classifier(const std::string& iface, bool tcx) {
  if (tcx) {
    const auto link = test::tcx_link_id(iface, TcHook::ingress, "wemb_ingress");
    return link == 0 ? std::string() : fmt::format("tcx link {}", link);
  }
  const auto filters = list_tc_filters(test::interface_index(iface), TcHook::ingress);
  if (!filters) return "unreadable: " + filters.error().message();
  for (const auto& filter : *filters) {
    if (filter.name.starts_with("wemb_ingress:")) {
      return fmt::format("filter handle {:#x} priority {} program {}", filter.handle,
                         filter.priority, filter.program_id);
    }
  }
  return {};
}

// One hook that cannot take our classifier again (another tool's filter holds our fixed netlink
// priority there; the program our tcx link goes after has left it) leaves the other hook alone:
// its classifier stays on, the same filter or link, counting and enforcing, all the while health
// names the lost one, and it is still the same once the lost one is back.
TEST(TcHooks, AHookThatCannotTakeItsClassifierAgainLeavesTheOtherOnItsHook) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Row {
    const char* name;
    bool tcx;
    const char* refusal;  // why the egress attach fails
  };
  const Row rows[] = {
      {"netlink: another tool's filter at our priority on egress", false,
       "Invalid argument (os error 22)"},
      {"tcx: the program our egress link goes after left the hook", true,
       "No such file or directory (os error 2)"},
  };
  auto stranger = DummyProgram::load("mp_stranger");
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    const auto& iface = net->host_if();
    const int ifindex = test::interface_index(iface);
    std::vector<std::string> arguments = {"--iface", iface, "--enable-traffic"};
    // With tcx, our links go after the stranger's program on each hook.
    std::optional<TcxLink> ingress_anchor;
    std::optional<TcxLink> egress_anchor;
    const auto put_anchor = [&](TcHook hook, std::optional<TcxLink>& anchor) {
      auto link = TcxLink::attach(stranger->fd(), ifindex, hook, {});
      ASSERT_TRUE(link.has_value()) << link.error().message();
      anchor.emplace(std::move(*link));
    };
    if (row.tcx) {
      put_anchor(TcHook::ingress, ingress_anchor);
      put_anchor(TcHook::egress, egress_anchor);
      const auto anchor = std::to_string(stranger->id());
      arguments.insert(arguments.end(),
                       {"--tc-backend", "tcx", "--tc-order", "after", "--tcx-anchor-ingress-id",
                        anchor, "--tcx-anchor-egress-id", anchor});
    } else {
      arguments.insert(arguments.end(), {"--tc-backend", "netlink", "--netlink-priority", "7"});
    }
    auto daemon = start_daemon(DaemonLaunch{arguments, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kListening)) << daemon->stderr_text();
    const auto port = daemon->port();
    const auto original = ingress_classifier(iface, row.tcx);
    ASSERT_FALSE(original.empty());

    with_daemon_held(*daemon, [&] {
      if (row.tcx) {
        const auto detached = test::detach_tcx_link(iface, TcHook::egress, "wemb_egress");
        EXPECT_TRUE(detached.has_value()) << detached.error().message();
        egress_anchor.reset();
      } else {
        run_each({{"tc", "filter", "del", "dev", iface, "egress", "pref", "7"},
                  {"tc", "filter", "add", "dev", iface, "egress", "protocol", "ip", "pref", "7",
                   "u32", "match", "u32", "0", "0", "classid", "1:1"}});
      }
    });
    ASSERT_TRUE(
        daemon->wait_for_line(fmt::format("Interface {} lost its egress classifier", iface)))
        << daemon->stderr_text();
    // Looked at again and again until the tenth failed attempt in a row, some ten seconds on.
    const auto tenth_failure = fmt::format(
        "Failed to attach the classifiers to {} again: Failed to attach shared egress program to "
        "{}: {} (10 failures in a row)",
        iface, iface, row.refusal);
    std::size_t samples = 0;
    std::vector<std::string> not_original;
    EXPECT_TRUE(test::eventually(
        [&] {
          ++samples;
          if (auto now = ingress_classifier(iface, row.tcx); now != original) {
            not_original.push_back(now.empty() ? "none" : now);
          }
          return daemon->count_lines(tenth_failure) > 0;
        },
        std::chrono::seconds(60)))
        << daemon->stderr_text();
    EXPECT_GE(samples, 10u);
    EXPECT_TRUE(not_original.empty())
        << not_original.size() << " of " << samples << " looks found no " << original
        << " on the ingress hook; the first found " << not_original.front();
    const auto health = health_of(port);
    EXPECT_EQ(health["state"], "degraded") << health.dump();
    EXPECT_EQ(health["reasons"],
              nlohmann::ordered_json::array({fmt::format(
                  "interface {} lost its egress classifier: its classifiers are not all attached",
                  iface)}))
        << health.dump();

    if (row.tcx) {
      put_anchor(TcHook::egress, egress_anchor);
    } else {
      run_each({{"tc", "filter", "del", "dev", iface, "egress", "pref", "7"}});
    }
    ASSERT_TRUE(daemon->wait_for_line(fmt::format(
        "Interface {} has its egress classifier again: classifiers attached again", iface)))
        << daemon->stderr_text();
    EXPECT_EQ(ingress_classifier(iface, row.tcx), original);
    if (row.tcx) {
      EXPECT_EQ(test::tcx_program_names(iface, TcHook::egress),
                (Names{"mp_stranger", "wemb_egress"}));
    } else {
      EXPECT_EQ(tc_filter_programs(iface, TcHook::egress), Names{"wemb_egress"});
    }
    EXPECT_TRUE(test::eventually([&] { return health_of(port)["state"] == "healthy"; }))
        << health_of(port).dump();
    stop_orderly(*daemon, SIGTERM);
  }
}

}  // namespace tc_hooks_test
}  // namespace mp

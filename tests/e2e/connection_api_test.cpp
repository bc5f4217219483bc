#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"
#include "utils/mac.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

using test::DaemonLaunch;
using ConnJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kConnListening = "HTTP server listening on 127.0.0.1:";

struct ConnReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

ConnReply conn_request(std::uint16_t port, const std::string& method, const std::string& target) {
  const auto raw = testing::exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", false);
  ConnReply reply;
  const auto head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return reply;
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  const auto type = raw.find("Content-Type: ");
  if (type != std::string::npos && type < head_end) {
    reply.content_type = raw.substr(type + 14, raw.find("\r\n", type) - type - 14);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

ConnJson conn_data(std::uint16_t port, const std::string& target) {
  const auto reply = conn_request(port, "GET", target);
  if (reply.status != 200) return nullptr;
  auto body = ConnJson::parse(reply.body, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return nullptr;
  return body["data"];
}

ConnJson conn_device_row(std::uint16_t port, const std::string& mac) {
  const auto data = conn_data(port, "/api/connection/devices");
  if (!data.is_object()) return nullptr;
  for (const auto& row : data["d"]) {
    if (row["mac"] == mac) return row;
  }
  return nullptr;
}

// Entries put into the host's connection table for the namespace device, removed again at
// the end (also after a failure). The addresses are this test process's own.
class InsertedEntries {
 public:
  // Entries an earlier test process with the same addresses left behind (a connection cut
  // when its namespace went away stays in the table for days) would be counted as ours.
  explicit InsertedEntries(std::string source) : source_(std::move(source)) { remove_all(); }
  ~InsertedEntries() { remove_all(); }
  InsertedEntries(const InsertedEntries&) = delete;
  InsertedEntries& operator=(const InsertedEntries&) = delete;

  // What the host holds for the device when a count does not come out as expected.
  std::string describe() const {
    return "connection table:\n" + run_command({"conntrack", "-L", "-s", source_}).stdout_text +
           "neighbours:\n" + run_command({"ip", "-4", "neigh", "show", source_}).stdout_text;
  }

  ::testing::AssertionResult add(const std::string& protocol, const std::string& destination,
                                 int sport, int dport, const std::string& state) {
    std::vector<std::string> argv = {"conntrack", "-I",
                                     "-p",        protocol,
                                     "-s",        source_,
                                     "-d",        destination,
                                     "--sport",   std::to_string(sport),
                                     "--dport",   std::to_string(dport),
                                     "-t",        "600"};
    if (!state.empty()) {
      argv.insert(argv.end(), {"--state", state});
    }
    const auto result = test::run_checked(argv);
    if (!result) return ::testing::AssertionFailure() << result.error().message();
    return ::testing::AssertionSuccess();
  }

 private:
  void remove_all() { run_command({"conntrack", "-D", "-s", source_}); }

  std::string source_;
};

// The namespace device's entries: counted by state class, and listed as flows.
void insert_device_entries(InsertedEntries& entries, const test::TestNetwork& net) {
  ASSERT_TRUE(entries.add("tcp", net.host_ip(), 40001, 80, "ESTABLISHED"));
  ASSERT_TRUE(entries.add("tcp", net.host_ip(), 40002, 80, "TIME_WAIT"));
  ASSERT_TRUE(entries.add("udp", net.host_ip(), 40003, 53, ""));
  ASSERT_TRUE(entries.add("tcp", net.host_ip(), 40004, 80, "SYN_SENT"));
}

// The device's row once the cycle has counted the entries above.
bool counted_row(std::uint16_t port, const std::string& mac, ConnJson& row) {
  row = conn_device_row(port, mac);
  return row.is_object() && row["total"] == 3;
}

TEST(ConnectionApi, CountsAndListsTheNamespaceDevicesEntries) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and the connection table");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  // The host learns the device's neighbour entry, which attributes its entries to its MAC.
  ASSERT_TRUE(net->ping_until_answered().has_value());
  InsertedEntries entries(net->ns_ip());
  insert_device_entries(entries, *net);

  auto daemon = test::start_daemon(
      DaemonLaunch{{"--iface", net->host_if(), "--enable-connection"}, true, {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kConnListening)) << daemon->stderr_text();
  const auto port = daemon->port();
  const std::string mac = format_mac(net->ns_mac());

  ConnJson row;
  EXPECT_TRUE(test::eventually([&] { return counted_row(port, mac, row); }, 60s))
      << row << entries.describe() << daemon->stderr_text();
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["ip4"], net->ns_ip());
  EXPECT_EQ(row["host"], "");
  EXPECT_EQ(row["tcp"], 2);
  EXPECT_EQ(row["udp"], 1);
  EXPECT_EQ(row["tcp_est"], 1);
  EXPECT_EQ(row["tcp_tw"], 1);
  EXPECT_EQ(row["tcp_cw"], 0);
  EXPECT_GT(row["last"].get<std::uint64_t>(), 0u);
  const auto devices = conn_data(port, "/api/connection/devices?anything=1");
  ASSERT_TRUE(devices.is_object());
  EXPECT_EQ(devices["cnt"], devices["d"].size());
  EXPECT_GE(devices["g"]["tcp_est"].get<std::uint32_t>(), 1u);
  EXPECT_GE(devices["g"]["udp"].get<std::uint32_t>(), 1u);
  EXPECT_EQ(devices["g"]["last"], devices["last"]);

  // The flows are read afresh, filtered to the device and ordered by source port.
  const auto flows = conn_data(port, "/api/connection/flows?ip=" + net->ns_ip());
  ASSERT_TRUE(flows.is_array()) << flows;
  std::vector<std::string> shown;
  for (const auto& flow : flows) {
    shown.push_back(fmt::format("{} {} {}", flow["protocol"].get<std::string>(),
                                flow["state"].is_null() ? "-" : flow["state"].get<std::string>(),
                                flow["orig"]["sport"].get<int>()));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"tcp ESTABLISHED 40001", "tcp TIME_WAIT 40002",
                                             "udp - 40003", "tcp SYN_SENT 40004"}));
  ASSERT_EQ(flows.size(), 4u);
  EXPECT_EQ(flows[0]["orig"]["dst"], net->host_ip());
  EXPECT_EQ(flows[0]["repl"]["src"], net->host_ip());
  EXPECT_EQ(flows[0]["repl"]["dport"], 40001);

  const auto established = conn_data(
      port, "/api/connection/flows?ip=" + net->ns_ip() + "&state=established&protocol=TCP");
  ASSERT_TRUE(established.is_array());
  EXPECT_EQ(established.size(), 1u);
  const auto page =
      conn_data(port, "/api/connection/flows?ip=" + net->ns_ip() + "&page=7&page_size=3");
  ASSERT_TRUE(page.is_object()) << page;
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["total_pages"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["orig"]["sport"], 40004);

  // Under the module's prefixes every miss is the JSON 404; elsewhere the plain one.
  struct Miss {
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;
  };
  const Miss misses[] = {
      {"POST", "/api/connection/devices", "application/json",
       R"({"status":"error","data":null,"message":"Not Found"})"},
      {"GET", "/api/connection/devices/extra", "application/json",
       R"({"status":"error","data":null,"message":"Not Found"})"},
      {"DELETE", "/api/connection/flows", "application/json",
       R"({"status":"error","data":null,"message":"Not Found"})"},
      {"GET", "/api/connection/other", "text/plain", "Not Found"},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(std::string(miss.method) + " " + miss.target);
    const auto reply = conn_request(port, miss.method, miss.target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.content_type, miss.content_type);
    EXPECT_EQ(reply.body, miss.body);
  }
  EXPECT_EQ(conn_data(port, "/api/v1/system/capabilities")["modules"],
            ConnJson::array({"connection"}));

  test::stop_orderly(*daemon);
  EXPECT_EQ(daemon->count_lines("[INFO  marrowtide_pellmoray::monitor::connection] Connection "
                                "monitoring module received shutdown signal, stopping..."),
            1u);
}

// Where the real tool is, found before the fake one goes first on PATH.
std::string real_conntrack_path() {
  const auto found = run_command({"sh", "-c", "command -v conntrack"});
  std::string path = found.stdout_text;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

// A `conntrack` first on PATH that passes through to the real one, fails, or hangs, as the
// mode file says.
void write_switchable_conntrack(const std::filesystem::path& dir, const std::string& real) {
  test::write_tool(dir, "conntrack",
                   fmt::format("#!/bin/sh\n"
                               "case \"$(cat '{}/mode' 2>/dev/null)\" in\n"
                               "  fail) echo 'conntrack v1.4.7 (conntrack-tools): Operation "
                               "failed: table unavailable' >&2; exit 1 ;;\n"
                               "  hang) exec sleep 600 ;;\n"
                               "  *) exec '{}' \"$@\" ;;\n"
                               "esac\n",
                               dir.string(), real));
}

void set_conntrack_mode(const std::filesystem::path& dir, const std::string& mode) {
  test::write_tool(dir, "mode", mode + "\n");
}

TEST(ConnectionApi, FailingAndHangingToolKeepThePreviousResultAndTheDaemonResponsive) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and the connection table");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered().has_value());
  InsertedEntries entries(net->ns_ip());
  insert_device_entries(entries, *net);

  const std::string real = real_conntrack_path();
  ASSERT_FALSE(real.empty());
  test::TempDir tools;
  write_switchable_conntrack(tools.path(), real);
  set_conntrack_mode(tools.path(), "pass");
  test::PathPrefix path(tools.path());

  auto daemon = test::start_daemon(
      DaemonLaunch{{"--iface", net->host_if(), "--enable-connection"}, true, {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kConnListening)) << daemon->stderr_text();
  const auto port = daemon->port();
  const std::string mac = format_mac(net->ns_mac());
  ConnJson good;
  ASSERT_TRUE(test::eventually([&] { return counted_row(port, mac, good); }, 60s))
      << good << entries.describe() << daemon->stderr_text();

  // A failing tool: the error every cycle, the last good counts still served with their time.
  set_conntrack_mode(tools.path(), "fail");
  ASSERT_TRUE(daemon->wait_for_line(
      "[ERROR marrowtide_pellmoray::monitor::connection] Failed to parse connection statistics: "
      "Failed to execute conntrack -L: conntrack v1.4.7 (conntrack-tools): Operation failed: "
      "table unavailable"))
      << daemon->stderr_text();
  const auto kept = conn_data(port, "/api/connection/devices");
  ASSERT_TRUE(kept.is_object());
  const auto last_good = kept["last"].get<std::uint64_t>();
  EXPECT_GE(last_good, good["last"].get<std::uint64_t>());
  EXPECT_EQ(conn_device_row(port, mac), conn_device_row(port, mac));
  EXPECT_EQ(conn_device_row(port, mac)["total"], 3);
  const auto failed_flows = conn_request(port, "GET", "/api/connection/flows");
  EXPECT_EQ(failed_flows.status, 500);
  EXPECT_EQ(ConnJson::parse(failed_flows.body, nullptr, false)["message"],
            "Failed to get connection flows: Failed to execute conntrack -L: conntrack v1.4.7 "
            "(conntrack-tools): Operation failed: table unavailable\n");

  // A hanging tool: killed at its limit, and meanwhile the daemon answers at once.
  set_conntrack_mode(tools.path(), "hang");
  const auto hang_errors_before = daemon->count_lines("no result within");
  const auto during = conn_data(port, "/api/connection/devices");
  ASSERT_TRUE(during.is_object());
  EXPECT_EQ(during["last"], last_good);
  EXPECT_TRUE(conn_data(port, "/api/v1/system/health").is_object());
  ASSERT_TRUE(test::eventually(
      [&] { return daemon->count_lines("no result within") > hang_errors_before; }, 90s))
      << daemon->stderr_text();
  EXPECT_EQ(conn_data(port, "/api/connection/devices")["last"], last_good);
  const auto hung_flows = conn_request(port, "GET", "/api/connection/flows");
  EXPECT_EQ(hung_flows.status, 500);
  EXPECT_EQ(ConnJson::parse(hung_flows.body, nullptr, false)["message"],
            "Failed to get connection flows: Failed to execute conntrack -L: no result within "
            "10000 ms, stopped");

  // A stop while the tool hangs is not held up by it.
  test::stop_orderly(*daemon);

  // And once the tool answers again, a new daemon counts as before.
  set_conntrack_mode(tools.path(), "pass");
  auto again = test::start_daemon(
      DaemonLaunch{{"--iface", net->host_if(), "--enable-connection"}, true, {}});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for_line(kConnListening)) << again->stderr_text();
  ConnJson row;
  EXPECT_TRUE(test::eventually([&] { return counted_row(again->port(), mac, row); }, 60s));
  test::stop_orderly(*again);
}

// Eight flows requests against a hanging tool and sixteen window queries of the device list,
// no policy request in flight: health (which takes the policy engine's lock) still answers
// while all eight flows requests wait for the tool. The tool's time limit (10 s) bounds how
// long they are in flight; health answering inside it is the check, not a speed figure.
TEST(ConnectionApi, HealthAnswersWhileFlowsAndWindowQueriesAreInFlight) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir tools;
  test::write_tool(tools.path(), "conntrack", "#!/bin/sh\nexec sleep 600\n");
  test::PathPrefix path(tools.path());

  // Debug logging shows each request line as it arrives.
  auto daemon = test::start_daemon(DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic",
                                                 "--enable-connection", "--log-level", "debug"},
                                                true,
                                                {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kConnListening)) << daemon->stderr_text();
  const auto port = daemon->port();

  std::atomic<int> flows_answered = 0;
  std::vector<ConnReply> flows(8);
  std::vector<ConnReply> windows(16);
  std::vector<std::thread> clients;
  for (auto& reply : flows) {
    clients.emplace_back([&, port] {
      reply = conn_request(port, "GET", "/api/connection/flows");
      ++flows_answered;
    });
  }
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const auto window =
      fmt::format("/api/traffic/devices?start_ms={}&end_ms={}", now - 3'600'000, now + 3'600'000);
  for (auto& reply : windows) {
    clients.emplace_back([&, port] { reply = conn_request(port, "GET", window); });
  }
  ASSERT_TRUE(test::eventually([&] {
    return daemon->count_lines("GET /api/connection/flows") == 8 &&
           daemon->count_lines("GET /api/traffic/devices | params:") == 16;
  })) << daemon->stderr_text();

  const auto health = conn_request(port, "GET", "/api/v1/system/health");
  const int flows_answered_before_health = flows_answered;
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(flows_answered_before_health, 0) << "health waited for the flows requests";

  for (auto& client : clients) client.join();
  for (const auto& reply : flows) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(ConnJson::parse(reply.body, nullptr, false)["message"],
              "Failed to get connection flows: Failed to execute conntrack -L: no result within "
              "10000 ms, stopped");
  }
  for (const auto& reply : windows) EXPECT_EQ(reply.status, 200) << reply.body;
  test::stop_orderly(*daemon);
}

// The process groups of the fake tool's runs, one line each, as the runs wrote them.
std::vector<pid_t> recorded_groups(const std::filesystem::path& file) {
  std::vector<pid_t> groups;
  if (!std::filesystem::exists(file)) return groups;
  const std::string text = test::read_file(file);
  for (const auto line : split_lines(text)) {
    if (!trim(line).empty()) groups.push_back(std::atoi(std::string(trim(line)).c_str()));
  }
  return groups;
}

// A listing of `entries` TCP flows, as `conntrack -L` prints them.
std::string large_listing(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    const auto client = fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256);
    const auto server = fmt::format("192.0.2.{}", i % 250 + 1);
    text += fmt::format(
        "tcp      6 431999 ESTABLISHED src={} dst={} sport={} dport=443 src={} dst={} sport=443 "
        "dport={} [ASSURED] mark=0 use=1\n",
        client, server, 1024 + i % 60000, server, client, 1024 + i % 60000);
  }
  return text;
}

// A stop while flows requests wait, the daemon not waiting out what they wait for and leaving
// nothing behind. Rows:
//   - `conntrack -L` hangs, once in the connection cycle and once for a flows request that
//     waits for it: nothing of the tool's process groups (the wrapper and the `sleep` it
//     started) is left, and the waiting client is answered. The tool would hang for minutes
//     and its time limit is 10 s;
//   - the listing is large and quick: the replies of a first batch of requests are built one
//     after another on the flows' lane, and a second batch, come after that listing ended,
//     waits for a listing queued behind them when the stop drains the lane, which drops it
//     unrun. Nothing may keep it (and through it the lanes and the waiting requests) alive: the
//     sanitizer pass reports that as a leak, in the exit status.
// The bound on the exit only keeps a broken stop from hanging the test.
TEST(ConnectionApi, StopEndsAHangingToolAndAnswersTheWaitingFlowsRequest) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces");
  struct Row {
    const char* name;
    bool hanging;
  };
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  for (const Row row : {Row{"a hanging listing", true},
                        Row{"a listing queued behind replies being built", false}}) {
    SCOPED_TRACE(row.name);
    test::TempDir tools;
    const auto groups_file = tools.path() / "groups";
    const auto listing_file = tools.path() / "listing";
    if (row.hanging) {
      // Each run leads a process group of its own: its id is the group's.
      test::write_tool(
          tools.path(), "conntrack",
          fmt::format("#!/bin/sh\necho $$ >> '{}'\nsleep 600\n", groups_file.string()));
    } else {
      test::write_file(listing_file, large_listing(50'000));
      test::write_tool(tools.path(), "conntrack",
                       fmt::format("#!/bin/sh\ncat '{}'\n", listing_file.string()));
    }
    test::PathPrefix path(tools.path());
    test::GroupReaper reaper;

    // Debug logging shows each request line as it arrives.
    auto daemon = test::start_daemon(DaemonLaunch{
        {"--iface", net->host_if(), "--enable-connection", "--log-level", "debug"}, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kConnListening)) << daemon->stderr_text();
    const auto port = daemon->port();
    const auto flows_requests = [&] { return daemon->count_lines("GET /api/connection/flows"); };

    // One flow per page keeps the replies (and the debug log that shows them) short; the whole
    // listing is still read and sorted for each.
    const std::string target =
        row.hanging ? "/api/connection/flows" : "/api/connection/flows?page=1&page_size=1";
    std::vector<ConnReply> replies(row.hanging ? 1 : 24);
    std::atomic<int> answered = 0;
    std::vector<std::jthread> clients;
    const auto ask = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        clients.emplace_back([&, i] {
          replies[i] = conn_request(port, "GET", target);
          ++answered;
        });
      }
    };
    if (row.hanging) {
      ASSERT_TRUE(test::eventually([&] { return recorded_groups(groups_file).size() == 1; }))
          << daemon->stderr_text();
      ask(0, 1);
      const bool flows_listing_runs =
          test::eventually([&] { return recorded_groups(groups_file).size() == 2; });
      for (const pid_t group : recorded_groups(groups_file)) reaper.watch(group);
      ASSERT_TRUE(flows_listing_runs) << daemon->stderr_text();
      for (const pid_t group : recorded_groups(groups_file)) {
        ASSERT_FALSE(test::live_group_members(group).empty()) << group;
      }
    } else {
      ask(0, 16);
      // The first reply means that the listing ended and the replies are being built.
      ASSERT_TRUE(test::eventually([&] { return answered > 0; })) << daemon->stderr_text();
      ask(16, 24);
      ASSERT_TRUE(test::eventually([&] { return flows_requests() == 24; }))
          << daemon->stderr_text();
    }

    daemon->send_signal(SIGTERM);
    const auto exit = daemon->wait_exit(row.hanging ? 7s : 60s);
    clients.clear();
    EXPECT_TRUE(exit.exited) << exit.stderr_text;
    EXPECT_EQ(exit.code, 0) << exit.stderr_text;
    if (row.hanging) {
      EXPECT_EQ(replies[0].status, 503);
      EXPECT_EQ(replies[0].content_type, "application/json");
      EXPECT_EQ(replies[0].body,
                R"({"status":"error","data":null,"message":"Server is shutting down"})");
    } else {
      for (const auto& reply : replies) {
        EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.status;
      }
    }
    for (const pid_t group : recorded_groups(groups_file)) {
      SCOPED_TRACE(group);
      EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }, 10s));
    }
  }
}

}  // namespace
}  // namespace mp

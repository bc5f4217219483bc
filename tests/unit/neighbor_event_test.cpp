/*
 * Tests the neighbour-table side of the device code. build_online_map turns `ip neigh` output into
 * MAC-to-online flags for local subnets, and online_changes compares two such maps.
 * build_neighbor_event and neighbor_event_json make and serialise one event.
 * refresh_and_detect_changes runs the listings through a SystemAccess and updates the manager's
 * recorded states, and send_neighbor_event posts one event and logs its outcome. The refresh tests
 * swap command execution for lambdas whose output changes between cycles, and use a ManualClock so
 * timestamps are known. They show the first cycle records states silently, later transitions
 * become events, and a failed or stopped listing leaves recorded states untouched.
 */
#include "device/neighbor_event.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "device/device_task.hpp"
#include "support/addresses.hpp"
#include "support/http_listener.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace mp {
namespace {

using test::mac;
using test::v4;

// The one MAC most cases use. Its text form is aa:bb:cc:dd:ee:01, which matches the listing lines
// below.
const MacAddress kA = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
// One /24 local subnet; neighbour lines for addresses outside it are ignored.
const std::vector<LocalSubnet> kOneLan = {{v4("192.168.1.0"), v4("255.255.255.0")}};

TEST(BuildOnlineMap, EveryLocalLineCountsAndTheLastWins) {
  // REACHABLE and STALE count as online, while PERMANENT, NOARP and FAILED count as offline. The
  // MAC ending 04 appears as STALE and then FAILED and ends up offline, because the later line
  // wins. The 192.168.9 line, the line without lladdr and the all-ff MAC are all left out.
  const std::string output =
      "192.168.1.10 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
      "192.168.1.11 lladdr aa:bb:cc:dd:ee:02 PERMANENT\n"
      "192.168.1.12 lladdr aa:bb:cc:dd:ee:03 NOARP\n"
      "192.168.1.13 lladdr aa:bb:cc:dd:ee:04 STALE\n"
      "192.168.1.14 lladdr aa:bb:cc:dd:ee:04 FAILED\n"
      "192.168.9.15 lladdr aa:bb:cc:dd:ee:05 REACHABLE\n"
      "192.168.1.16 FAILED\n"
      "192.168.1.17 lladdr ff:ff:ff:ff:ff:ff REACHABLE\n";
  EXPECT_EQ(build_online_map(output, kOneLan),
            (std::map<MacAddress, bool>{{mac("aa:bb:cc:dd:ee:01"), true},
                                        {mac("aa:bb:cc:dd:ee:02"), false},
                                        {mac("aa:bb:cc:dd:ee:03"), false},
                                        {mac("aa:bb:cc:dd:ee:04"), false}}));
}

TEST(OnlineChanges, TransitionTable) {
  using Map = std::map<MacAddress, bool>;
  using Changes = std::vector<std::pair<MacAddress, std::string>>;
  struct Row {
    const char* name;
    Map previous;
    Map current;
    Changes expected;
  };
  // An event fires only when a MAC's flag turns true or stops being true. Appearing offline, or
  // vanishing while offline, makes none. Events for MACs in the new map come first, then offline
  // events for MACs that left.
  const Row rows[] = {
      {"absent to online", {}, {{kA, true}}, {{kA, "online"}}},
      {"absent to offline", {}, {{kA, false}}, {}},
      {"offline to online", {{kA, false}}, {{kA, true}}, {{kA, "online"}}},
      {"online to offline", {{kA, true}}, {{kA, false}}, {{kA, "offline"}}},
      {"online to absent", {{kA, true}}, {}, {{kA, "offline"}}},
      {"offline to absent", {{kA, false}}, {}, {}},
      {"online stays", {{kA, true}}, {{kA, true}}, {}},
      {"offline stays", {{kA, false}}, {{kA, false}}, {}},
      {"new map first, then the MACs that left",
       {{mac("00:00:00:00:00:01"), true}},
       {{mac("00:00:00:00:00:02"), true}},
       {{mac("00:00:00:00:00:02"), "online"}, {mac("00:00:00:00:00:01"), "offline"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(online_changes(row.previous, row.current), row.expected);
  }
}

// A manager for br-lan with a fixed IPv4, netmask and MAC on the one local subnet; the refresh
// error texts below name this interface.
std::shared_ptr<DeviceManager> manager_without_router() {
  InterfaceInfo info;
  info.ipv4 = v4("192.168.1.1");
  info.netmask = v4("255.255.255.0");
  info.mac = mac("02:00:00:00:00:01");
  return new_device_manager("br-lan", info, kOneLan, std::make_shared<HostnameBindings>(), true);
}

TEST(BuildNeighborEvent, AddressFallsBackToHistoryThenZero) {
  struct Row {
    const char* name;
    std::optional<Ipv4Address> current;
    std::vector<Ipv4Address> history;
    const char* ip;
  };
  // The event's ip is the current address, else the last entry of ipv4_history, else 0.0.0.0.
  const Row rows[] = {
      {"current address", v4("192.168.1.20"), {v4("192.168.1.5")}, "192.168.1.20"},
      {"last former address", std::nullopt, {v4("192.168.1.5"), v4("192.168.1.6")}, "192.168.1.6"},
      {"no address at all", std::nullopt, {}, "0.0.0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto manager = manager_without_router();
    Device device;
    device.mac = kA;
    device.current_ipv4 = row.current;
    device.ipv4_history = row.history;
    device.hostname = "phone";
    manager->devices.value[kA] = device;
    // The timestamp, event name and connection type pass straight into the event, and the hostname
    // comes from the device.
    auto event = build_neighbor_event(*manager, kA, "online", 1700000000123, "wifi");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, (NeighborEvent{1700000000123, "online", "aa:bb:cc:dd:ee:01", row.ip, "phone",
                                     "wifi"}));
  }
  // A MAC with no device in the manager yields no event at all.
  EXPECT_FALSE(
      build_neighbor_event(*manager_without_router(), kA, "online", 1, "wifi").has_value());
}

TEST(NeighborEventJson, ExactBytes) {
  // Fields come in a fixed order with no spaces, and an empty hostname or connection type is still
  // written.
  EXPECT_EQ(
      neighbor_event_json({1700000000123, "offline", "aa:bb:cc:dd:ee:01", "192.168.1.20", "", ""}),
      R"({"ts_ms":1700000000123,"event":"offline","mac":"aa:bb:cc:dd:ee:01",)"
      R"("ip":"192.168.1.20","hostname":"","connection_type":""})");
  // Quotes in the hostname are backslash-escaped. The stray \xff byte is not copied but written as
  // a three-byte replacement sequence.
  EXPECT_EQ(neighbor_event_json({0, "online", "m", "0.0.0.0", "tv \"x\"\xff", "wired"}),
            R"({"ts_ms":0,"event":"online","mac":"m","ip":"0.0.0.0",)"
            "\"hostname\":\"tv \\\"x\\\"\xef\xbf\xbd\",\"connection_type\":\"wired\"}");
}

// The neighbour tables of consecutive cycles, as `ip` prints them.
struct Tables {
  // Text the fake runner returns for the ip -4 listing; every other listing stays empty.
  std::string ipv4;
  // When false, every command reports that it never started.
  bool ip_starts = true;
};

TEST(RefreshAndDetectChanges, FirstCycleIsSilentThenChangesBecomeEvents) {
  auto manager = manager_without_router();
  // kA is a wired client, so its events carry the connection type "wired".
  manager->wired_clients.replace({kA});
  // The bound name is what the events carry as hostname.
  manager->hostname_bindings->names[kA] = "phone";
  Tables tables;
  // Answers every command. Only a run whose argv[1] is "-4" gets the table text.
  SystemAccess system{[&](const std::vector<std::string>& argv) {
                        CommandOutput out;
                        out.started = tables.ip_starts;
                        out.exit_code = 0;
                        if (argv[1] == "-4") out.stdout_text = tables.ipv4;
                        return out;
                      },
                      "/nonexistent"};
  // Each step advances the clock by 1 ms before refreshing. The first step runs at 5001, and the
  // third, the first with an event, at 5003.
  test::ManualClock clock(5000);
  const std::string reachable = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n";
  const std::string stale = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 STALE\n";
  const std::string failed = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 FAILED\n";
  const std::string permanent = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 PERMANENT\n";
  const NeighborEvent online{0, "online", "aa:bb:cc:dd:ee:01", "192.168.1.20", "phone", "wired"};
  auto at = [](NeighborEvent e, std::uint64_t ts, const char* what) {
    e.ts_ms = ts;
    e.event = what;
    return e;
  };
  struct Step {
    const char* name;
    std::string ipv4;
    std::vector<NeighborEvent> expected;
  };
  // The first cycle only records. STALE keeps the device online and PERMANENT counts as offline,
  // as in build_online_map. An empty table after a flush makes the MAC absent, which for an online
  // MAC is an offline event.
  const Step steps[] = {
      {"first cycle records an online device silently", reachable, {}},
      {"reachable to stale is no change", stale, {}},
      {"stale to failed goes offline", failed, {at(online, 5003, "offline")}},
      {"failed to reachable comes online", reachable, {at(online, 5004, "online")}},
      {"static entry counts as offline", permanent, {at(online, 5005, "offline")}},
      {"reachable again", reachable, {at(online, 5006, "online")}},
      {"line gone after a flush", "", {at(online, 5007, "offline")}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(1);
    tables.ipv4 = step.ipv4;
    auto events = refresh_and_detect_changes(*manager, system, clock);
    ASSERT_TRUE(events.has_value()) << events.error().message();
    EXPECT_EQ(*events, step.expected);
  }

  // When ip cannot be started the cycle fails and the recorded states stay.
  const auto before = manager->neighbor_online.copy();
  tables.ip_starts = false;
  auto failure = refresh_and_detect_changes(*manager, system, clock);
  ASSERT_FALSE(failure.has_value());
  // A command that never started gives a message naming the full command line, including the
  // interface.
  EXPECT_EQ(failure.error().message(), "cannot run ip -4 neigh show dev br-lan");
  EXPECT_EQ(manager->neighbor_online.copy(), before);
}

// The daemon's stop ends the online listing half way: what it printed is no table, and taking it
// for one would record every device it did not reach as gone.
TEST(RefreshAndDetectChanges, AnOnlineListingTheStopEndedChangesNothing) {
  auto manager = manager_without_router();
  manager->hostname_bindings->names[kA] = "phone";
  const std::string reachable = "192.168.1.20 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n";
  // Counts command runs across all cycles, so every multiple of three is an online listing.
  int calls = 0;
  bool stop = false;
  SystemAccess system{[&](const std::vector<std::string>& argv) {
                        ++calls;
                        CommandOutput out;
                        out.started = true;
                        out.exit_code = 0;
                        if (argv[1] == "-4") out.stdout_text = reachable;
                        // The third run of a cycle is its online listing.
                        if (stop && calls % 3 == 0) {
                          // Reported as stopped, with exit code -1 and no output, as a listing cut
                          // short by the daemon's stop would be.
                          out.stopped = true;
                          out.exit_code = -1;
                          out.stdout_text = "";
                        }
                        return out;
                      },
                      "/nonexistent"};
  test::ManualClock clock(1);
  // Two clean cycles first, so kA's online state is recorded before the stop arrives.
  ASSERT_TRUE(refresh_and_detect_changes(*manager, system, clock));
  ASSERT_TRUE(refresh_and_detect_changes(*manager, system, clock));
  const auto before = manager->neighbor_online.copy();
  ASSERT_EQ(before, (std::map<MacAddress, bool>{{kA, true}}));

  stop = true;
  auto stopped = refresh_and_detect_changes(*manager, system, clock);
  // If the refresh wrongly succeeds, the message shows how many events it returned.
  ASSERT_FALSE(stopped.has_value()) << stopped->size() << " event(s)";
  // The message says the command was stopped with the daemon, unlike the never-started message
  // above.
  EXPECT_EQ(stopped.error().message(),
            "Failed to execute ip -4 neigh show dev br-lan: stopped with the daemon");
  EXPECT_EQ(manager->neighbor_online.copy(), before);
}

TEST(RefreshAndDetectChanges, NoEventWithoutADeviceOrForAnOfflineNewcomer) {
  // No device and no hostname binding, yet the refresh still records a flag for every MAC it
  // lists.
  auto manager = manager_without_router();
  std::string ipv4;
  SystemAccess system{[&](const std::vector<std::string>& argv) {
                        CommandOutput out;
                        out.started = true;
                        if (argv[1] == "-4") out.stdout_text = ipv4;
                        return out;
                      },
                      "/nonexistent"};
  test::ManualClock clock(1);
  ASSERT_TRUE(refresh_and_detect_changes(*manager, system, clock));
  // A newcomer seen offline is recorded but raises no event, because from absent only a change to
  // online makes one.
  ipv4 = "192.168.1.30 lladdr aa:bb:cc:dd:ee:07 NOARP\n";
  auto events = refresh_and_detect_changes(*manager, system, clock);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(manager->neighbor_online.copy(),
            (std::map<MacAddress, bool>{{mac("aa:bb:cc:dd:ee:07"), false}}));
  // A NOARP neighbour never enters the device table, so its later change has no device...
  ipv4 = "";
  // Its removal also produces nothing, since it was offline and has no device.
  EXPECT_TRUE(refresh_and_detect_changes(*manager, system, clock)->empty());
}

// The MACs usable over IPv6 come from the IPv6 listing the refresh reads: a line in a usable
// state counts, one in another state or gone does not; a listing the stop ended changes nothing.
TEST(RefreshAndDetectChanges, RecordsTheMacsUsableOverIpv6) {
  auto manager = manager_without_router();
  const MacAddress kB = mac("aa:bb:cc:dd:ee:02");
  std::string ipv6;
  bool stopped = false;
  SystemAccess system{[&](const std::vector<std::string>& argv) {
                        CommandOutput out;
                        out.started = true;
                        out.exit_code = 0;
                        // stopped marks every command of the cycle as stopped, not just the IPv6
                        // listing.
                        out.stopped = stopped;
                        if (argv[1] == "-6") out.stdout_text = ipv6;
                        return out;
                      },
                      "/nonexistent"};
  test::ManualClock clock(1);
  struct Step {
    const char* name;
    std::string ipv6;
    bool stopped;
    std::set<MacAddress> usable;
  };
  // REACHABLE and STALE are usable, while FAILED and INCOMPLETE are not, and a MAC missing from
  // the listing drops out. In the stopped step the set stays as the previous clean cycle left it,
  // which is empty.
  const Step steps[] = {
      {"reachable and stale count, failed does not",
       "fd00::1 dev br-lan lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
       "fd00::2 dev br-lan lladdr aa:bb:cc:dd:ee:02 STALE\n"
       "fd00::3 dev br-lan lladdr aa:bb:cc:dd:ee:03 FAILED\n",
       false,
       {kA, kB}},
      {"a line gone and one no longer usable",
       "fd00::2 dev br-lan lladdr aa:bb:cc:dd:ee:02 INCOMPLETE\n",
       false,
       {}},
      {"a listing the stop ended changes nothing",
       "fd00::1 dev br-lan lladdr aa:bb:cc:dd:ee:01 REACHABLE\n",
       true,
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ipv6 = step.ipv6;
    stopped = step.stopped;
    // A stopped cycle returns an error, so has_value must equal !stopped.
    EXPECT_EQ(refresh_and_detect_changes(*manager, system, clock).has_value(), !step.stopped);
    EXPECT_EQ(manager->ipv6_usable.copy(), step.usable);
    EXPECT_TRUE(manager->neighbor_online.copy().empty()) << "the online flags follow IPv4 alone";
  }
}

TEST(SendNeighborEvent, OnePostAndItsOutcomeLogged) {
  const NeighborEvent event{1700000000123,  "online", "aa:bb:cc:dd:ee:01",
                            "192.168.1.20", "tv",     "wired"};
  // Every warning starts with this prefix; the rows append the text that follows it.
  const std::string warn = "[WARN  marrowtide_pellmoray::device] ";
  struct Row {
    const char* name;
    int status;
    bool hang;
    std::string path;          // on the row's listener; empty: `url` as given
    std::string url;           // "{}" stands for the listener's port
    std::string warning;       // exact; "{}" stands for the listener's port
    bool prefix_only = false;  // the warning ends with the client's own text
    // The number of requests the listener must have received. It is zero where the URL is refused
    // before any connection.
    std::size_t reached = 1;
  };
  // A query string is shown as ?***, and a status with no known phrase shows <unknown status
  // code>. A URL with no scheme is never posted, and the warning does not repeat it, so its user
  // and password stay out of the log.
  const Row rows[] = {
      {"success is silent", 204, false, "/hook", "", ""},
      {"an error status names the URL without its secrets", 404, false, "/hook?key=secret", "",
       warn + "Traffic event export got HTTP 404 Not Found from http://127.0.0.1:{}/hook?***"},
      {"a status without a reason phrase", 599, false, "/hook", "",
       warn + "Traffic event export got HTTP 599 <unknown status code> from "
              "http://127.0.0.1:{}/hook"},
      {"an endpoint that never answers", 200, true, "/slow", "",
       warn + "Traffic event export failed: ", true},
      {"only http and https are spoken", 200, false, "", "ftp://127.0.0.1:{}/hook",
       warn + "Traffic event export failed: ", true, 0},
      {"an address that does not parse", 200, false, "", "http://[::1/hook",
       warn + "Traffic event export failed: ", true, 0},
      {"no scheme: never posted, its password never shown", 200, false, "",
       "user:secret@127.0.0.1:{}/hook",
       warn + "Traffic event export failed: invalid URL: only http:// and https:// URLs are posted",
       false, 0},
  };
  // One client for all rows, built with kEventPostTimeout, which is what ends the row whose
  // listener never answers.
  auto client = HttpClient::create(kEventPostTimeout);
  ASSERT_TRUE(client.has_value());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::HttpListener listener(row.status, row.hang);
    const auto port = std::to_string(listener.port());
    const auto url =
        row.path.empty() ? fmt::format(fmt::runtime(row.url), port) : listener.url(row.path);
    std::vector<std::string> lines;
    {
      // The capture lives only for the send, so only that call's lines are compared.
      test::LogCapture capture;
      send_neighbor_event(**client, url, event);
      lines = capture.lines();
    }
    if (row.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      const auto expected = fmt::format(fmt::runtime(row.warning), port);
      // For client-side failures only the prefix is fixed. The rest is the HTTP client's own error
      // text, which must not be empty.
      if (row.prefix_only) {
        EXPECT_TRUE(lines[0].starts_with(expected)) << lines[0];
        EXPECT_GT(lines[0].size(), expected.size()) << "the failure has no text";
      } else {
        EXPECT_EQ(lines[0], expected);
      }
    }
    const auto received = listener.received();
    ASSERT_EQ(received.size(), row.reached);
    if (row.reached == 1) {
      // The posted body is exactly the JSON that neighbor_event_json produces for the same event.
      EXPECT_EQ(received[0].body, neighbor_event_json(event));
    }
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests the parsers that topology discovery uses and discover_topology itself. The parsers cover
 * ubus object lists, hostapd get_clients JSON, bridge port numbers, brctl showmacs and iw info.
 * Discovery runs commands through a SystemAccess whose run callback answers by argv, and reads
 * port numbers under a temporary root. It then fills the DeviceManager's wireless_clients,
 * wired_clients, bridge_ports and wifi_channels. A command it stops partway leaves that field and
 * every later field unchanged. The last test checks the order in which connection_type_of consults
 * those fields.
 */
#include "device/topology.hpp"

#include <gtest/gtest.h>

#include "device/device_manager.hpp"
#include "support/addresses.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using test::mac;
using test::v4;

namespace fs = std::filesystem;

// The router's own MAC. manager_beside_router gives it to the interface, and the ConnectionTypeOf
// test lists it on a port and in the wired set.
const MacAddress kRouter = {0x02, 0, 0, 0, 0, 0x01};

// Matching is case-sensitive and needs the "hostapd." prefix, so "hostapd" and "xhostapd.wlan1"
// are skipped but "hostapd." alone is taken. Each match is trimmed.
TEST(FindHostapdObject, TakesTrimmedHostapdLinesInOrder) {
  const std::vector<std::string_view> lines = {
      "network.interface", "  hostapd.phy0-ap0\t", "hostapd",       "hostapd.",
      "xhostapd.wlan1",    "hostapd.wlan1",        "HOSTAPD.wlan2", ""};
  // position carries across calls, so each call resumes after the previous match. The loop ends at
  // the first nullopt.
  std::size_t position = 0;
  std::vector<std::string> found;
  while (auto object = find_hostapd_object(lines, position)) found.push_back(*object);
  EXPECT_EQ(found, (std::vector<std::string>{"hostapd.phy0-ap0", "hostapd.", "hostapd.wlan1"}));
}

TEST(ParseGetClients, KeysOfTheClientsObject) {
  using Macs = std::set<MacAddress>;
  struct Row {
    const char* name;
    const char* reply;
    std::optional<Macs> expected;
  };
  // Client keys must be colon-separated MACs in either case. Their values can be of any type. The
  // whole reply must be one object with "clients" as an object; trailing whitespace is allowed but
  // any other trailing text gives nullopt.
  const Row rows[] = {
      {"two clients",
       R"({"freq":5180,"clients":{"AA:BB:CC:DD:EE:01":{"auth":true},"aa:bb:cc:dd:ee:02":{}}})",
       Macs{mac("aa:bb:cc:dd:ee:01"), mac("aa:bb:cc:dd:ee:02")}},
      {"non-MAC keys skipped", R"({"clients":{"x":{},"aabbccddee03":{},"aa:bb:cc:dd:ee:04":1}})",
       Macs{mac("aa:bb:cc:dd:ee:04")}},
      {"no clients", R"({"clients":{}})", Macs{}},
      {"trailing white space", "{\"clients\":{}}\n  ", Macs{}},
      {"trailing garbage", R"({"clients":{}} x)", std::nullopt},
      {"clients not an object", R"({"clients":["aa:bb:cc:dd:ee:01"]})", std::nullopt},
      {"missing clients", R"({"freq":1})", std::nullopt},
      {"array", R"([1])", std::nullopt},
      {"not json", "Command failed: Not found", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_get_clients(row.reply), row.expected);
  }
}

TEST(ParsePortNo, HexOrDecimal) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // Decimal or lowercase "0x" hex is accepted, with surrounding whitespace. Zero, a bare "0x", an
  // uppercase "0X" and values past the u32 range all give nullopt.
  const Row rows[] = {{"0x1\n", 1},
                      {"1", 1},
                      {" 0x1f ", 31},
                      {"0x0", std::nullopt},
                      {"0", std::nullopt},
                      {"0x", std::nullopt},
                      {"abc", std::nullopt},
                      {"", std::nullopt},
                      {"4294967296", std::nullopt},
                      {"0X1", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_port_no(row.text), row.expected);
  }
}

TEST(ParseShowmacs, MapsLearnedMacsToPortNames) {
  const std::string output =
      "port no\tmac addr\t\tis local?\tageing timer\n"
      "  1\taa:bb:cc:dd:ee:ff\tno\t\t   0.00\n"
      "  1\t02:00:00:00:00:01\tyes\t\t   0.00\n"
      "  2\taa:bb:cc:dd:ee:01\tno\t\t  12.50\n"
      "  2\taa:bb:cc:dd:ee:02\tno\n"
      "  3\taa:bb:cc:dd:ee:03\tno\t\t   1.00\n"
      "  1\taa:bb:cc:dd:ee:02\tno\t\t   1.00\n"
      "  x\taa:bb:cc:dd:ee:04\tno\t\t   1.00\n"
      "  2\tnot-a-mac\tno\t\t   1.00\n"
      "  2\t01:00:5e:00:00:01\tno\n"
      "  2 aa:bb:cc:dd:ee:05\n";
  const std::map<std::uint32_t, std::string> ports = {{1, "lan1"}, {2, "phy0-ap0"}};
  // The local ("yes") row, port 3 (not in ports), the non-numeric port, the non-MAC and the
  // blank-separated last line are dropped. A row without an ageing timer is kept. For ee:02 the
  // later row (port 1) wins over the earlier (port 2).
  EXPECT_EQ(parse_showmacs(output, ports),
            (std::map<MacAddress, std::string>{{mac("aa:bb:cc:dd:ee:ff"), "lan1"},
                                               {mac("aa:bb:cc:dd:ee:01"), "phy0-ap0"},
                                               {mac("aa:bb:cc:dd:ee:02"), "lan1"},
                                               {mac("01:00:5e:00:00:01"), "phy0-ap0"}}));
}

TEST(ParseIwChannel, FirstChannelLineOnly) {
  struct Row {
    const char* name;
    const char* output;
    std::optional<std::uint32_t> expected;
  };
  // Only the first line starting with "channel " counts: "channels" does not match, and a first
  // match that fails to parse gives nullopt even when a later line would parse.
  const Row rows[] = {
      {"channel line",
       "Interface wlan0\n\tifindex 5\n\ttype AP\n\tchannel 36 (5180 MHz), width: 80 MHz, "
       "center1: 5210 MHz\n\ttxpower 20.00 dBm\n",
       36},
      {"first line wins even when it does not parse",
       "\tchannel x (1 MHz)\n\tchannel 11 (2462 MHz)\n", std::nullopt},
      {"no channel line", "Interface wlan0\n\ttype managed\n", std::nullopt},
      {"word without the blank", "\tchannels 6\n\tchannel 6 (2437 MHz)\n", 6},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_iw_channel(row.output), row.expected);
  }
}

// A /sys/class/net tree of the test's own: the bridge's brif entries and each port's port_no.
class SysTree {
 public:
  const fs::path& root() const { return dir_.path(); }
  // Creates <bridge>/brif/<port>. With a null port_no the port gets no brport/port_no file, so
  // discovery has no number for it.
  void add_port(const std::string& bridge, const std::string& port, const char* port_no) {
    fs::create_directories(root() / bridge / "brif");
    test::write_file(root() / bridge / "brif" / port, "");
    if (port_no == nullptr) return;
    fs::create_directories(root() / port / "brport");
    test::write_file(root() / port / "brport" / "port_no", port_no);
  }

 private:
  test::TempDir dir_;
};

// A started command that printed text and exited with exit_code. The default of 0 is the success
// case.
CommandOutput printed(std::string text, int exit_code = 0) {
  CommandOutput out;
  out.started = true;
  out.exit_code = exit_code;
  out.stdout_text = std::move(text);
  return out;
}

// Replies by argv; a command without a reply cannot be started.
SystemAccess replies(std::map<std::vector<std::string>, CommandOutput> table, fs::path root) {
  // The argv-to-output table is moved into the callback, so the returned SystemAccess owns it. Any
  // argv not in it gets a default CommandOutput.
  return SystemAccess{[table = std::move(table)](const std::vector<std::string>& argv) {
                        auto it = table.find(argv);
                        return it == table.end() ? CommandOutput{} : it->second;
                      },
                      std::move(root)};
}

std::shared_ptr<DeviceManager> manager_beside_router() {
  InterfaceInfo info;
  info.ipv4 = v4("192.168.1.1");
  info.netmask = v4("255.255.255.0");
  info.mac = kRouter;
  return new_device_manager("br-lan", info, {{v4("192.168.1.0"), v4("255.255.255.0")}},
                            std::make_shared<HostnameBindings>(), false);
}

const char* kNeighbors =
    "192.168.1.10 lladdr aa:bb:cc:dd:ee:01 REACHABLE\n"
    "192.168.1.11 lladdr aa:bb:cc:dd:ee:02 STALE\n"
    "192.168.1.12 lladdr aa:bb:cc:dd:ee:03 FAILED\n"
    "192.168.7.13 lladdr aa:bb:cc:dd:ee:04 REACHABLE\n";

// Trace: wlan1's get_clients prints garbage, so only ee:01 is wireless. ee:02 is a local online
// neighbour and not wireless, so it is wired; ee:03 and ee:04 are dropped. Ports: "0x1\n" gives 1,
// which is lan1, and "2" is phy0-ap0, while lan9 has no number. iw on wlan1 exits 1, so only
// phy0-ap0 gets a channel.
TEST(DiscoverTopology, FillsEveryFieldFromItsSource) {
  SysTree sys;
  sys.add_port("br-lan", "lan1", "0x1\n");
  sys.add_port("br-lan", "phy0-ap0", "2");
  sys.add_port("br-lan", "wlan1", "0x3");
  sys.add_port("br-lan", "lan9", nullptr);  // no port_no: skipped
  auto manager = manager_beside_router();
  discover_topology(
      *manager, replies({{{"ubus", "list"}, printed("network\nhostapd.phy0-ap0\nhostapd.wlan1\n")},
                         {{"ubus", "call", "hostapd.phy0-ap0", "get_clients"},
                          printed(R"({"clients":{"aa:bb:cc:dd:ee:01":{}}})")},
                         {{"ubus", "call", "hostapd.wlan1", "get_clients"}, printed("garbage")},
                         {{"ip", "-4", "neigh", "show", "dev", "br-lan"}, printed(kNeighbors)},
                         {{"brctl", "showmacs", "br-lan"},
                          printed("port no\tmac addr\tis local?\tageing timer\n"
                                  "  1\taa:bb:cc:dd:ee:02\tno\t0.00\n"
                                  "  2\taa:bb:cc:dd:ee:01\tno\t0.00\n")},
                         {{"iw", "dev", "phy0-ap0", "info"}, printed("\tchannel 36 (5180 MHz)\n")},
                         {{"iw", "dev", "wlan1", "info"}, printed("\tchannel 6 (2437 MHz)\n", 1)}},
                        sys.root()));
  EXPECT_EQ(manager->wireless_clients.copy(), std::set<MacAddress>{mac("aa:bb:cc:dd:ee:01")});
  EXPECT_EQ(manager->wired_clients.copy(), std::set<MacAddress>{mac("aa:bb:cc:dd:ee:02")});
  EXPECT_EQ(manager->bridge_ports.copy(),
            (std::map<MacAddress, std::string>{{mac("aa:bb:cc:dd:ee:01"), "phy0-ap0"},
                                               {mac("aa:bb:cc:dd:ee:02"), "lan1"}}));
  EXPECT_EQ(manager->wifi_channels.copy(),
            (std::map<std::string, std::uint32_t>{{"phy0-ap0", 36}}));
}

// No ubus reply empties the wireless set. Without a bridge directory, bridge_ports and
// wifi_channels keep their earlier values. With the bridge but brctl failing, the ports are kept
// while the channels become an empty map.
TEST(DiscoverTopology, MissingToolsAndBridgeLeaveWhatTheyMust) {
  struct Row {
    const char* name;
    bool bridge;
    bool showmacs_fails;
    std::map<MacAddress, std::string> bridge_ports;
    std::map<std::string, std::uint32_t> wifi_channels;
  };
  const std::map<MacAddress, std::string> earlier_ports = {{mac("aa:bb:cc:dd:ee:09"), "lan2"}};
  const std::map<std::string, std::uint32_t> earlier_channels = {{"wlan9", 1}};
  const Row rows[] = {
      {"no bridge keeps both maps", false, false, earlier_ports, earlier_channels},
      {"failing brctl keeps the ports, channels replaced", true, true, earlier_ports, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SysTree sys;
    if (row.bridge) sys.add_port("br-lan", "lan1", "1");
    auto manager = manager_beside_router();
    manager->wireless_clients.replace({mac("aa:bb:cc:dd:ee:08")});
    manager->bridge_ports.replace(earlier_ports);
    manager->wifi_channels.replace(earlier_channels);
    std::map<std::vector<std::string>, CommandOutput> table = {
        {{"ip", "-4", "neigh", "show", "dev", "br-lan"}, printed(kNeighbors)}};
    // The exit code 1 makes the parseable line count for nothing.
    if (row.showmacs_fails)
      table[{"brctl", "showmacs", "br-lan"}] = printed("  1 aa:bb:cc:dd:ee:01 no", 1);
    discover_topology(*manager, replies(table, sys.root()));
    // Without ubus every online local neighbour is wired.
    EXPECT_TRUE(manager->wireless_clients.copy().empty());
    EXPECT_EQ(manager->wired_clients.copy(),
              (std::set<MacAddress>{mac("aa:bb:cc:dd:ee:01"), mac("aa:bb:cc:dd:ee:02")}));
    EXPECT_EQ(manager->bridge_ports.copy(), row.bridge_ports);
    EXPECT_EQ(manager->wifi_channels.copy(), row.wifi_channels);
  }
}

// The daemon's stop ends a discovery's command half way (and refuses the later ones): the step
// it cut short leaves its field as it was, and so do the steps after it, since what the command
// printed is no reading of the system. The steps before it were read whole and stand.
TEST(DiscoverTopology, AStepTheStopCutShortLeavesItsFieldAndTheLaterOnesAsTheyWere) {
  using Argv = std::vector<std::string>;
  const Argv kList = {"ubus", "list"};
  const Argv kClients = {"ubus", "call", "hostapd.phy0-ap0", "get_clients"};
  const Argv kNeigh = {"ip", "-4", "neigh", "show", "dev", "br-lan"};
  const Argv kShowmacs = {"brctl", "showmacs", "br-lan"};
  const Argv kIw = {"iw", "dev", "phy0-ap0", "info"};
  struct Row {
    const char* name;
    Argv stopped;
    std::string printed_before_the_end;
    // Which fields the discovery replaced, in step order (the channels come last: never).
    bool wireless, wired, ports;
  };
  // Each row stops one command. Fields of steps finished before it are replaced, and the rest keep
  // their earlier values. For example, stopping the neighbour listing replaces only the wireless
  // set, which the ubus steps filled.
  const Row rows[] = {
      {"access point listing", kList, "network\n", false, false, false},
      {"an access point's clients", kClients, R"({"clients":{)", false, false, false},
      {"neighbour listing", kNeigh, "192.168.1.11 lladdr aa:bb:cc:dd:ee:02 STALE\n", true, false,
       false},
      {"bridge port listing", kShowmacs, "port no\tmac addr\n", true, true, false},
      {"a Wi-Fi port's channel", kIw, "", true, true, true},
  };
  const std::set<MacAddress> earlier_wireless = {mac("aa:bb:cc:dd:ee:08")};
  const std::set<MacAddress> earlier_wired = {mac("aa:bb:cc:dd:ee:09")};
  const std::map<MacAddress, std::string> earlier_ports = {{mac("aa:bb:cc:dd:ee:09"), "lan2"}};
  const std::map<std::string, std::uint32_t> earlier_channels = {{"wlan9", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SysTree sys;
    sys.add_port("br-lan", "lan1", "1");
    sys.add_port("br-lan", "phy0-ap0", "2");
    auto manager = manager_beside_router();
    manager->wireless_clients.replace(earlier_wireless);
    manager->wired_clients.replace(earlier_wired);
    manager->bridge_ports.replace(earlier_ports);
    manager->wifi_channels.replace(earlier_channels);
    std::map<Argv, CommandOutput> table = {
        {kList, printed("network\nhostapd.phy0-ap0\n")},
        {kClients, printed(R"({"clients":{"aa:bb:cc:dd:ee:01":{}}})")},
        {kNeigh, printed(kNeighbors)},
        {kShowmacs, printed("port no\tmac addr\tis local?\tageing timer\n"
                            "  1\taa:bb:cc:dd:ee:02\tno\t0.00\n")},
        {kIw, printed("\tchannel 36 (5180 MHz)\n")}};
    // Every stopped argv is already a key in table, so this edits its reply into an interrupted
    // one: stopped, exit code -1 and partial output.
    CommandOutput& cut = table[row.stopped];
    cut.stopped = true;
    cut.exit_code = -1;
    cut.stdout_text = row.printed_before_the_end;
    std::vector<Argv> asked;
    auto system = replies(table, sys.root());
    // Records each argv before delegating. The previous run is captured by value, so the new
    // callback does not call itself.
    system.run = [&asked, run = system.run](const Argv& argv) {
      asked.push_back(argv);
      return run(argv);
    };

    discover_topology(*manager, system);
    // asked.back() being the stopped argv shows discovery issued no command after the stop.
    EXPECT_EQ(asked.back(), row.stopped) << "a command ran after the one the stop ended";
    EXPECT_EQ(manager->wireless_clients.copy(),
              row.wireless ? std::set<MacAddress>{mac("aa:bb:cc:dd:ee:01")} : earlier_wireless);
    EXPECT_EQ(manager->wired_clients.copy(),
              row.wired ? std::set<MacAddress>{mac("aa:bb:cc:dd:ee:02")} : earlier_wired);
    const std::map<MacAddress, std::string> learned_ports = {{mac("aa:bb:cc:dd:ee:02"), "lan1"}};
    EXPECT_EQ(manager->bridge_ports.copy(), row.ports ? learned_ports : earlier_ports);
    // The channels are never replaced, since iw is the last step and every row stops it or an
    // earlier one.
    EXPECT_EQ(manager->wifi_channels.copy(), earlier_channels);
  }
}

// The rows show the order. The router MAC comes first. Then a bridge port entry decides: phy0-ap0
// and wlan0 give wifi, lan1 gives wired. Then the wireless set, then the wired set. An unknown MAC
// gives "".
TEST(ConnectionTypeOf, PrecedenceOfTheSources) {
  auto manager = manager_beside_router();
  const MacAddress on_phy = mac("aa:00:00:00:00:01");
  const MacAddress on_wlan = mac("aa:00:00:00:00:02");
  const MacAddress on_lan = mac("aa:00:00:00:00:03");
  const MacAddress wireless = mac("aa:00:00:00:00:04");
  const MacAddress wired = mac("aa:00:00:00:00:05");
  const MacAddress both_sets = mac("aa:00:00:00:00:06");
  manager->bridge_ports.replace(
      {{kRouter, "lan1"}, {on_phy, "phy0-ap0"}, {on_wlan, "wlan0"}, {on_lan, "lan1"}});
  manager->wireless_clients.replace({wireless, on_lan, both_sets});
  manager->wired_clients.replace({wired, on_phy, both_sets, kRouter});
  struct Row {
    const char* name;
    MacAddress mac;
    const char* expected;
  };
  const Row rows[] = {
      {"router even when a port lists it", kRouter, "router"},
      {"phy port beats the wired set", on_phy, "wifi"},
      {"wlan port", on_wlan, "wifi"},
      {"other port beats the wireless set", on_lan, "wired"},
      {"wireless client", wireless, "wifi"},
      {"wireless set beats the wired set", both_sets, "wifi"},
      {"wired client", wired, "wired"},
      {"unknown", mac("aa:00:00:00:00:99"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connection_type_of(*manager, row.mac), row.expected);
  }
}

}  // namespace
}  // namespace mp

/*
 * Checks the traffic device list handler against a small in-memory LAN and, over a running server,
 * its routing and locking. Lan wires one device manager, one set of hostname bindings and one
 * long-term store into a TrafficContext. Tests write straight into those stores' values, then
 * either call handle_get_traffic_devices or send raw HTTP, and compare whole bodies with rows
 * built by row_json and wrapped by envelope. Without start_ms and end_ms the reply is the live
 * list; with both, it sums stored hourly records and the accumulator of the hour in progress. The
 * socket tests hold one store's mutex, then check which other locks stay free and that other
 * endpoints still answer.
 */
#include "modules/traffic/api/traffic_devices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_routes.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/lock_waiters.hpp"
#include "support/running_server.hpp"

namespace mp {
namespace {

// One hour in milliseconds; used to floor the clock to an hour boundary and to space hourly
// records.
constexpr std::uint64_t kHourMs = 3'600'000;

// Builds a MAC whose first byte is 0x02 and whose last byte is `last`, so mac_of(0x10) appears in
// expected rows as "02:00:00:00:00:10".
MacAddress mac_of(std::uint8_t last) {
  return MacAddress{0x02, 0, 0, 0, 0, last};
}

// Start of the current wall-clock hour in milliseconds, found by integer division: 5 hours and
// 1'234 ms past the epoch gives 18'000'000. The window tests place their hours relative to it, so
// it has to agree with the handler's current hour.
std::uint64_t current_hour_start() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<std::uint64_t>(now) / kHourMs * kHourMs;
}

// A small LAN: the router, a wired and a Wi-Fi device, one known only by an old address, one
// with IPv6 only.
struct Lan {
  // Shared with traffic.hostname_bindings, so names written into bindings->names are the ones the
  // handler shows as host.
  std::shared_ptr<HostnameBindings> bindings = std::make_shared<HostnameBindings>();
  // Made in the constructor. Tests write its guarded containers (devices, bridge_ports,
  // wifi_channels, wired_clients) through .value directly, without taking their mutexes.
  std::shared_ptr<DeviceManager> manager;
  // Holds the hourly rings and the accumulators of the hour in progress; the tests fill both in
  // memory.
  std::shared_ptr<LongTermStore> store;
  // Context handed to the handler. It holds the same shared pointers as the fields above, so every
  // later write through them is seen by the handler.
  TrafficContext traffic;

  Lan() {
    InterfaceInfo interface_info;
    interface_info.ipv4 = {192, 168, 1, 1};
    interface_info.mac = mac_of(1);
    manager = new_device_manager("br-lan", interface_info, {}, bindings, false);
    // The store's directory does not exist; the tests fill its rings and accumulators in memory.
    store = std::make_shared<LongTermStore>(std::filesystem::path("/nonexistent"), 0, 600);
    traffic.device_manager = manager;
    traffic.hostname_bindings = bindings;
    traffic.long_term_store = store;
  }

  // Keyed by MAC, so adding a second device with the same MAC replaces the first.
  void add(Device device) { manager->devices.value[device.mac] = std::move(device); }
};

// A device with only its MAC and current IPv4 set. Passing std::nullopt leaves it without a
// current address, as for the away and IPv6-only devices.
Device device(std::uint8_t last, std::optional<Ipv4Address> ipv4) {
  Device d;
  d.mac = mac_of(last);
  d.current_ipv4 = ipv4;
  return d;
}

// A GET on the device list with the given query parameters as strings and an empty body; the
// default empty map asks for the live list.
HttpRequest get_devices(std::map<std::string, std::string> query = {}) {
  return HttpRequest{"GET", "/api/traffic/devices", std::move(query), ""};
}

// Expected JSON for one device row, in the handler's field order, since bodies are compared as
// whole strings. ip6 is inserted raw, so callers pass a JSON array such as "[]". The t_ totals are
// WAN plus LAN: bytes {1000, 200, 30, 4} give t_rx_b 1030 and t_tx_b 204, and limits {125000,
// 64000} become w_rx_l and w_tx_l.
std::string row_json(const std::string& ip4, const std::string& ip6, const std::string& mac,
                     const std::string& host, const std::string& conn, const std::string& uplink,
                     std::uint32_t w_ch, std::array<std::uint64_t, 4> bytes,
                     std::array<std::uint64_t, 4> rates, std::array<std::uint64_t, 2> limits,
                     std::uint64_t last) {
  // bytes and rates: wan rx, wan tx, lan rx, lan tx
  return fmt::format(
      R"({{"ip4":"{}","ip6":{},"mac":"{}","host":"{}","conn":"{}","uplink":"{}","w_ch":{},)"
      R"("t_rx_b":{},"t_tx_b":{},"t_rx_r":{},"t_tx_r":{},"w_rx_l":{},"w_tx_l":{},)"
      R"("l_rx_b":{},"l_tx_b":{},"l_rx_r":{},"l_tx_r":{},"w_rx_b":{},"w_tx_b":{},)"
      R"("w_rx_r":{},"w_tx_r":{},"last":{}}})",
      ip4, ip6, mac, host, conn, uplink, w_ch, bytes[0] + bytes[2], bytes[1] + bytes[3],
      rates[0] + rates[2], rates[1] + rates[3], limits[0], limits[1], bytes[2], bytes[3], rates[2],
      rates[3], bytes[0], bytes[1], rates[0], rates[1], last);
}

// The success envelope: rows joined by commas inside data.d, with message null.
std::string envelope(const std::vector<std::string>& rows) {
  return R"({"status":"success","data":{"d":[)" + fmt::format("{}", fmt::join(rows, ",")) +
         R"(]},"message":null})";
}

TEST(TrafficDevices, LiveListHasEveryDeviceWithAnIpv4SortedByAddress) {
  Lan lan;
  // The router's MAC is the interface's own, so its row shows conn "router", no uplink, and host
  // "gateway" from the device's own hostname.
  auto router = device(1, Ipv4Address{192, 168, 1, 1});
  router.hostname = "gateway";
  lan.add(router);

  // Every byte and rate counter has a different value, so the expected row shows each split field
  // and each WAN+LAN total apart.
  auto wired = device(0x10, Ipv4Address{192, 168, 1, 10});
  wired.bytes.wan_rx = 1000;
  wired.bytes.wan_tx = 200;
  wired.bytes.lan_rx = 30;
  wired.bytes.lan_tx = 4;
  wired.rates.wan_rx = 50;
  wired.rates.wan_tx = 6;
  wired.rates.lan_rx = 7;
  wired.rates.lan_tx = 1;
  wired.wan_rx_rate_limit = 125000;
  wired.wan_tx_rate_limit = 64000;
  wired.last_online_ts = 1700000000123;
  lan.add(wired);
  // The bridge port becomes uplink "lan1". The expected row still shows conn "wired" and w_ch 0,
  // whatever the channel entry says.
  lan.manager->bridge_ports.value[mac_of(0x10)] = "lan1";
  lan.manager->wifi_channels.value["lan1"] = 11;  // ignored: the device is wired

  auto phone = device(0x02, Ipv4Address{192, 168, 1, 2});
  Ipv6Address link_local{0xfe, 0x80};
  link_local[15] = 0x22;
  Ipv6Address global{0x20, 0x01, 0x0d, 0xb8};
  global[15] = 1;
  // The list holds the global address twice, a default-constructed address and a link-local one.
  // The expected ip6 ["2001:db8::1","fe80::22"] keeps each real address once.
  phone.ipv6_addresses = {global, Ipv6Address{}, link_local, global};
  lan.add(phone);
  // Port "phy0-ap0" with channel 36 yields conn "wifi", uplink "phy0-ap0" and w_ch 36 in the
  // expected row.
  lan.manager->bridge_ports.value[mac_of(0x02)] = "phy0-ap0";
  lan.manager->wifi_channels.value["phy0-ap0"] = 36;
  // The device has no hostname of its own; the binding supplies host "phone".
  lan.bindings->names[mac_of(0x02)] = "phone";

  auto away = device(0x03, std::nullopt);
  away.ipv4_history = {Ipv4Address{192, 168, 1, 50}, Ipv4Address{192, 168, 1, 9}};
  lan.add(away);
  lan.manager->wired_clients.value.insert(mac_of(0x03));

  // It has neither a current nor a past IPv4 address, so it is absent from the expected list.
  auto ipv6_only = device(0x04, std::nullopt);
  ipv6_only.ipv6_addresses = {global};
  lan.add(ipv6_only);

  // No query parameters, so this is the live list.
  const auto reply = handle_get_traffic_devices(get_devices(), lan.traffic);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(reply->content_type, "application/json");
  // Rows come in numeric address order .1, .2, .9, .10; text order would have put .10 before .2.
  EXPECT_EQ(
      reply->body,
      envelope({
          row_json("192.168.1.1", "[]", "02:00:00:00:00:01", "gateway", "router", "", 0, {}, {}, {},
                   0),
          row_json("192.168.1.2", R"(["2001:db8::1","fe80::22"])", "02:00:00:00:00:02", "phone",
                   "wifi", "phy0-ap0", 36, {}, {}, {}, 0),
          row_json("192.168.1.9", "[]", "02:00:00:00:00:03", "", "wired", "", 0, {}, {}, {}, 0),
          row_json("192.168.1.10", "[]", "02:00:00:00:00:10", "", "wired", "lan1", 0,
                   {1000, 200, 30, 4}, {50, 6, 7, 1}, {125000, 64000}, 1700000000123),
      }));
}

TEST(TrafficDevices, WindowSumsHourlyRecordsAndTheHourInProgress) {
  Lan lan;
  auto d = device(0x20, Ipv4Address{10, 0, 0, 20});
  d.bytes.wan_rx = 999999;  // live totals must not show in a window
  d.rates.wan_rx = 5;
  lan.add(d);
  // The stored records start ten hours before the current hour.
  const std::uint64_t hour = current_hour_start();
  const std::uint64_t old_hour = hour - 10 * kHourMs;
  // Three consecutive hours of records from old_hour. They carry wan_rx 100, 200 and 400 (100 <<
  // i), and each has wan_tx 10, lan_rx 1 and lan_tx 2. Each record ends a millisecond before the
  // next one starts.
  auto& ring = lan.store->rings.value[mac_of(0x20)];
  for (std::uint64_t i = 0; i < 3; ++i) {
    HourlyRecord record;
    record.ts_start_ms = old_hour + i * kHourMs;
    record.ts_end_ms = record.ts_start_ms + kHourMs - 1;
    record.wan_rx_bytes = 100 << i;
    record.wan_tx_bytes = 10;
    record.lan_rx_bytes = 1;
    record.lan_tx_bytes = 2;
    insert_hourly_record(ring, record);
  }
  // The hour in progress counts bytes minus baseline for each counter: wan_rx 1500 - 1000 = 500,
  // wan_tx 60 against 70 gives 0, and lan_rx 3 and lan_tx 4 count in full against zero baselines.
  DeviceStatsAccumulator accumulator = new_device_stats_accumulator(hour);
  accumulator.bytes_start.wan_rx = 1000;
  accumulator.bytes.wan_rx = 1500;
  accumulator.bytes_start.wan_tx = 70;
  accumulator.bytes.wan_tx = 60;  // below its baseline: counts as 0
  accumulator.bytes.lan_rx = 3;
  accumulator.bytes.lan_tx = 4;
  lan.store->accumulators.value[mac_of(0x20)] = accumulator;

  struct Row {
    const char* name;
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    std::array<std::uint64_t, 4> bytes;
  };
  // Worked sums. Two stored hours give 100 + 200 = 300. Starting one millisecond into the first
  // hour drops that hour, giving 200 + 400 = 600. All three records plus the hour in progress give
  // 700 + 500 = 1200, and lan_rx 3 + 3 = 6. A window ending at old_hour leaves out the record
  // starting there, so the end is exclusive.
  const Row rows[] = {
      {"first two stored hours", old_hour, old_hour + 2 * kHourMs, {300, 20, 2, 4}},
      {"window that starts inside a stored hour skips it",
       old_hour + 1,
       old_hour + 3 * kHourMs,
       {600, 20, 2, 4}},
      {"stored hours and the hour in progress", old_hour, hour + 1, {1200, 30, 6, 10}},
      {"hour in progress alone", hour, hour + kHourMs, {500, 0, 3, 4}},
      {"nothing in range", old_hour - 5 * kHourMs, old_hour, {0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply =
        handle_get_traffic_devices(get_devices({{"start_ms", std::to_string(row.start_ms)},
                                                {"end_ms", std::to_string(row.end_ms)}}),
                                   lan.traffic);
    ASSERT_TRUE(reply.has_value());
    // Rates stay the live ones (wan_rx 5) while bytes come from the window; this device has no
    // connection type or uplink.
    EXPECT_EQ(reply->body, envelope({row_json("10.0.0.20", "[]", "02:00:00:00:00:20", "", "", "", 0,
                                              row.bytes, {5, 0, 0, 0}, {}, 0)}));
  }
}

// An hour in progress whose hour is over (the tick that closes it has not come yet) is not the
// hour in progress of a window: the device list counts the current hour as the increments and
// the ranking do.
TEST(TrafficDevices, AWindowCountsNoHourInProgressWhoseHourIsOver) {
  Lan lan;
  lan.add(device(0x20, Ipv4Address{10, 0, 0, 20}));
  const std::uint64_t hour = current_hour_start();
  // This accumulator began 59 minutes before the current hour and was last updated one second
  // before it, so its hour is over.
  DeviceStatsAccumulator over = new_device_stats_accumulator(hour - kHourMs + 60'000);
  over.ts_end_ms = hour - 1'000;
  over.bytes.wan_rx = 787'777;
  lan.store->accumulators.value[mac_of(0x20)] = over;
  // The window is exactly the current hour, and the expected row shows zero bytes: the 787'777
  // bytes of the finished hour are not counted.
  const auto reply = handle_get_traffic_devices(
      get_devices({{"start_ms", std::to_string(hour)}, {"end_ms", std::to_string(hour + kHourMs)}}),
      lan.traffic);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, envelope({row_json("10.0.0.20", "[]", "02:00:00:00:00:20", "", "", "", 0,
                                            {0, 0, 0, 0}, {0, 0, 0, 0}, {}, 0)}));
}

TEST(TrafficDevices, WindowMustBeGivenWholeAndInOrder) {
  Lan lan;
  lan.add(device(0x20, Ipv4Address{10, 0, 0, 20}));
  // The messages of the two checks: start_ms or end_ms missing or unparsable while the other is
  // given, and a start not below the end.
  const std::string together = "Invalid query: start_ms and end_ms must be provided together";
  const std::string order = "Invalid time range: start_ms must be less than end_ms";
  struct Row {
    const char* name;
    std::map<std::string, std::string> query;
    std::uint16_t status;
    std::string message;  // empty for the live list
  };
  // "end not a number" gets the "together" message, so an unparsable value counts as absent. "-1"
  // and "1e3" both fail to parse, which leaves neither bound and so gives the live list with 200.
  const Row rows[] = {
      {"start alone", {{"start_ms", "5"}}, 400, together},
      {"end alone", {{"end_ms", "5"}}, 400, together},
      {"end not a number", {{"start_ms", "5"}, {"end_ms", "x"}}, 400, together},
      {"equal ends", {{"start_ms", "5"}, {"end_ms", "5"}}, 400, order},
      {"reversed", {{"start_ms", "6"}, {"end_ms", "5"}}, 400, order},
      {"other parameters only", {{"limit", "5"}}, 200, ""},
      {"neither is a number", {{"start_ms", "-1"}, {"end_ms", "1e3"}}, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = handle_get_traffic_devices(get_devices(row.query), lan.traffic);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_code, row.status);
    // An empty message marks a 200 row, where only the status is checked.
    if (!row.message.empty()) {
      EXPECT_EQ(reply->body,
                R"({"status":"error","data":null,"message":")" + row.message + R"("})");
    }
  }
}

// A raw HTTP/1.1 request line for a window query, ended by the blank line that closes the headers.
std::string window_request(std::uint64_t start_ms, std::uint64_t end_ms) {
  return fmt::format("GET /api/traffic/devices?start_ms={}&end_ms={} HTTP/1.1\r\n\r\n", start_ms,
                     end_ms);
}

// A window query holds each store only while it copies or sums it: stopped at the rings (the
// traffic cycle's hour close holds them), it holds neither the names the hostname refresh
// writes nor the accumulators the cycle updates every second.
TEST(TrafficDevices, WindowQueryHoldsNoOtherStoreWhileItWaits) {
  Lan lan;
  lan.add(device(0x20, Ipv4Address{10, 0, 0, 20}));
  lan.add(device(0x21, Ipv4Address{10, 0, 0, 21}));
  const std::uint64_t hour = current_hour_start();
  // Serves the traffic module's routes alone, behind a real socket.
  testing::RunningServer server(
      {{"traffic", traffic_routes(std::make_shared<const TrafficContext>(lan.traffic),
                                  std::make_shared<BlockingPool>(1))}});

  // The rings mutex is taken before the query is sent, so the query's handler stops there.
  std::unique_lock rings(lan.store->rings.mutex);
  testing::TestConnection query(server.port());
  query.send(window_request(hour - kHourMs, hour + kHourMs));
  // Exactly one thread waiting on the rings means the query has reached that step.
  ASSERT_TRUE(
      test::eventually([&] { return testing::threads_waiting_on(lan.store->rings.mutex) == 1; }));
  // Reports whether a mutex can be taken at this moment, and releases it again at once.
  const auto free_now = [](auto& mutex) {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  };
  // While the query waits on the rings, the bindings, accumulators and devices locks must all be
  // free.
  EXPECT_TRUE(free_now(lan.bindings->mutex));
  EXPECT_TRUE(free_now(lan.store->accumulators.mutex));
  EXPECT_TRUE(free_now(lan.manager->devices.mutex));
  // Releasing the rings lets the query finish with a 200.
  rings.unlock();
  const auto reply = query.read_until_closed();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// Window queries run off the runtime's workers: sixteen of them stuck behind the hostname
// bindings (held while the refresh reads its file) leave the health endpoint answering, and all
// of them are answered once the names are free.
TEST(TrafficDevices, HealthAnswersWhileWindowQueriesWait) {
  Lan lan;
  for (std::uint8_t i = 0; i < 8; ++i) lan.add(device(0x30 + i, Ipv4Address{10, 0, 0, i}));
  const std::uint64_t hour = current_hour_start();
  testing::RunningServer server(
      {{"traffic", traffic_routes(std::make_shared<const TrafficContext>(lan.traffic),
                                  std::make_shared<BlockingPool>(1))}});

  std::vector<std::unique_ptr<testing::TestConnection>> queries;
  {
    // The bindings stay held until the end of this block, so every window query that reaches the
    // names stops there.
    std::lock_guard names(lan.bindings->mutex);
    for (int i = 0; i < 16; ++i) {
      queries.push_back(std::make_unique<testing::TestConnection>(server.port()));
      queries.back()->send(window_request(hour - 24 * kHourMs, hour + kHourMs));
    }
    // As many queries as there are threads to run them are stuck on the names.
    ASSERT_TRUE(
        test::eventually([&] { return testing::threads_waiting_on(lan.bindings->mutex) >= 2; }));
    // The health request is sent while the names are still held; its 200 shows it is served by a
    // thread not stuck on them.
    const auto health =
        testing::exchange(server.port(), "GET /api/v1/system/health HTTP/1.1\r\n\r\n", false);
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  }
  // Once the bindings are released, each of the sixteen connections must get a 200.
  for (auto& query : queries) {
    const auto reply = query->read_until_closed();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
}

// Over the socket, with the traffic module enabled and no policy engine.
TEST(TrafficDevices, ServerRoutesTheTrafficPathsAndReportsTheModule) {
  Lan lan;
  // last_online_ts 42 is the device's only non-default value, and it appears as "last" in the
  // expected list.
  auto d = device(0x20, Ipv4Address{10, 0, 0, 20});
  d.last_online_ts = 42;
  lan.add(d);
  testing::RunningServer server(
      {{"traffic", traffic_routes(std::make_shared<const TrafficContext>(lan.traffic),
                                  std::make_shared<BlockingPool>(1))}});
  // The full wire reply expected for the plain path and also for one with an unrelated query
  // parameter.
  const std::string list = testing::wire_reply(
      200, "OK", "application/json",
      envelope({row_json("10.0.0.20", "[]", "02:00:00:00:00:20", "", "", "", 0, {}, {}, {}, 42)}));
  const std::string not_found = testing::wire_reply(404, "Not Found", "text/plain", "Not Found");
  struct Row {
    const char* name;
    std::string request;
    std::string reply;
  };
  // Only GET on the exact path is routed. Another method gets 405, while a longer path, a path
  // that merely begins with the same text, or another path under /api/traffic get the plain 404.
  const Row rows[] = {
      {"device list", "GET /api/traffic/devices HTTP/1.1\r\n\r\n", list},
      {"other query parameters", "GET /api/traffic/devices?x=1 HTTP/1.1\r\n\r\n", list},
      {"window given half", "GET /api/traffic/devices?start_ms=5 HTTP/1.1\r\n\r\n",
       testing::error_reply(400, "BAD REQUEST",
                            "Invalid query: start_ms and end_ms must be provided together")},
      {"another method on the path", "PATCH /api/traffic/devices HTTP/1.1\r\n\r\n",
       testing::error_reply(405, "METHOD NOT ALLOWED", "Method not allowed")},
      {"below the path", "GET /api/traffic/devices/extra HTTP/1.1\r\n\r\n", not_found},
      {"only beginning with a prefix", "GET /api/traffic/devicesX HTTP/1.1\r\n\r\n", not_found},
      {"outside the prefixes", "GET /api/traffic/other HTTP/1.1\r\n\r\n", not_found},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(testing::exchange(server.port(), row.request, false), row.reply);
  }

  // Splits a reply at the first blank line and parses the body, keeping key order.
  const auto body_of = [&](const std::string& path) {
    const auto reply = testing::exchange(server.port(), "GET " + path + " HTTP/1.1\r\n\r\n", false);
    return nlohmann::ordered_json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  };
  // With only the traffic module and no policy engine, health reports degraded with that one
  // reason, and capabilities list "traffic" alone.
  const auto health = body_of("/api/v1/system/health")["data"];
  EXPECT_EQ(health["state"], "degraded");
  EXPECT_EQ(health["dataPlane"], "initializing");
  EXPECT_EQ(health["reasons"], nlohmann::ordered_json::array({"policy engine is not initialized"}));
  EXPECT_EQ(body_of("/api/v1/system/capabilities")["data"]["modules"],
            nlohmann::ordered_json::array({"traffic"}));
}

}  // namespace
}  // namespace mp

// The DNS records' devices: the IPv6 neighbour map built from `ip` output, and the directory
// that answers lookups from tables rebuilt on the blocking lane, never on the drain.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <asio/post.hpp>
#include "device/hostname_bindings.hpp"

#include "modules/dns/device_directory.hpp"
#include "modules/dns/dns_module.hpp"
#include "modules/dns/dns_packet.hpp"
#include "modules/dns/ring_item.hpp"
#include "runtime/blocking_lanes.hpp"
#include "support/dns_message_builder.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/frame_builder.hpp"
#include "support/temp_dir.hpp"
#include "utils/ipv6_text.hpp"

namespace mp::test::dns_device_directory_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const MacAddress kLaptop = mac(0x20);
const MacAddress kPhone = mac(0x21);
const MacAddress kRouter = mac(0x01);

Ipv6Address v6(std::string_view text) {
  return *parse_ipv6_text(text);
}

// --- the IPv6 neighbour map ---------------------------------------------------------------

TEST(Ipv6NeighborMap, TakesReachableNeighboursAndOwnAddresses) {
  const std::string neigh =
      "fd44::2 dev br-lan lladdr 02:00:00:00:00:20 REACHABLE\n"
      "fe80::20 dev br-lan lladdr 02:00:00:00:00:20 router STALE\r\n"
      "fd44::3 dev br-lan lladdr 02:00:00:00:00:21 DELAY\n"
      "fd44::4 dev br-lan INCOMPLETE\n"
      "fd44::5 dev br-lan lladdr 02:00:00:00:00:22 FAILED\n"
      "fd44::6 dev br-lan lladdr 02:00:00:00:00:22 INVALID\n"
      "fd44::7 dev br-lan\n"
      "not-an-address dev br-lan lladdr 02:00:00:00:00:22 REACHABLE\n"
      "fd44::8 dev br-lan lladdr not-a-mac REACHABLE\n"
      "fd44::9 dev br-lan lladdr\n"
      "fd44::a dev br-lan nud PERMANENT\n";
  const std::string addr =
      "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 state UNKNOWN qlen 1000\n"
      "    inet6 ::1/128 scope host\n"
      "       valid_lft forever preferred_lft forever\n"
      "2: br-lan: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP qlen 1000\n"
      "    inet6 fd44::1/64 scope global\n"
      "       valid_lft forever preferred_lft forever\n"
      "    inet6 fe80::1/64 scope link\n"
      "3: veth0@if4: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP qlen 1000\n"
      "    inet6 fd45::1/64 scope global\n"
      "4: gone: <BROADCAST> mtu 1500 state DOWN\n"
      "    inet6 fd46::1/64 scope global\n"
      "    inet6 not-an-address/64 scope global\n";
  const std::map<std::string, MacAddress> interfaces = {{"br-lan", kRouter}, {"veth0", kPhone}};
  const auto map =
      build_ipv6_neighbor_map(neigh, addr, [&](std::string_view name) -> std::optional<MacAddress> {
        const auto it = interfaces.find(std::string(name));
        if (it == interfaces.end()) return std::nullopt;
        return it->second;
      });
  const Ipv6NeighborMap expected = {
      {kRouter, {v6("fd44::1"), v6("fe80::1")}},
      {kLaptop, {v6("fd44::2"), v6("fe80::20")}},
      {kPhone, {v6("fd44::3"), v6("fd45::1")}},
  };
  EXPECT_EQ(map, expected);
}

TEST(Ipv6NeighborMap, AddressLinesBeforeAnyInterfaceAreLeftOut) {
  const auto map = build_ipv6_neighbor_map(
      "", "    inet6 fd44::1/64 scope global\n",
      [](std::string_view) -> std::optional<MacAddress> { return kRouter; });
  EXPECT_TRUE(map.empty());
}

// --- the directory ------------------------------------------------------------------------

// Tables the test changes, a clock it moves, and builds that wait in a queue until the test runs
// them, as the blocking lane would. A build reads its table when it runs, then runs
// `during_build` (what happens while `ip` works), then moves the clock by `build_takes`.
struct Directory {
  IpMacMap ipv4;
  Ipv6NeighborMap ipv6;
  Clock::time_point now{};
  int ipv4_builds = 0;
  int ipv6_builds = 0;
  bool ipv4_fails = false;
  std::chrono::milliseconds build_takes{0};
  std::function<void()> during_build;
  std::vector<std::function<void()>> queued;
  std::shared_ptr<DnsDeviceDirectory> directory;

  Directory() {
    DnsDeviceDirectory::Sources sources;
    sources.ipv4 = [this]() -> std::optional<IpMacMap> {
      ++ipv4_builds;
      const IpMacMap read = ipv4;
      finish_build();
      if (ipv4_fails) return std::nullopt;
      return read;
    };
    sources.ipv6 = [this]() -> std::optional<Ipv6NeighborMap> {
      ++ipv6_builds;
      const Ipv6NeighborMap read = ipv6;
      finish_build();
      return read;
    };
    sources.now = [this] { return now; };
    directory = std::make_shared<DnsDeviceDirectory>(
        std::move(sources), [this](std::function<void()> work) { queued.push_back(work); });
  }

  void finish_build() {
    if (during_build) std::exchange(during_build, nullptr)();
    // Only when asked: a build a test runs on a thread of its own leaves the clock alone.
    if (build_takes != 0ms) now += build_takes;
  }

  // The tables are built, then the laptop takes 10.44.0.3 and the tables expire.
  void new_laptop_after_expiry() {
    directory->refresh_blocking();
    ipv4[{10, 44, 0, 3}] = kLaptop;
    now += 7s;
  }

  // A lookup of a record captured now, against the tables as they stand.
  DeviceAnswer look_up(std::string_view ip) {
    return directory->find(directory->tables(), ip, now);
  }

  void run_queued() {
    auto work = std::move(queued);
    queued.clear();
    for (auto& job : work) job();
  }
};

TEST(DnsDeviceDirectory, AKnownAddressIsAnsweredAtOnceFromAnyTable) {
  Directory d;
  d.ipv4[{10, 44, 0, 2}] = kLaptop;
  d.ipv6[kLaptop] = {v6("fd44::2")};
  d.directory->refresh_blocking();
  struct Row {
    const char* name;
    std::chrono::seconds age;
    std::size_t refreshes;  // builds the lookups ask for
  };
  for (const Row row : {Row{"fresh", 4s, 0}, Row{"expired", 2s, 2}}) {
    SCOPED_TRACE(row.name);
    d.now += row.age;
    const DeviceAnswer v4 = d.look_up("10.44.0.2");
    EXPECT_TRUE(v4.answered);
    EXPECT_EQ(v4.mac, kLaptop);
    const DeviceAnswer v6_hit = d.look_up("fd44::2");
    EXPECT_TRUE(v6_hit.answered);
    EXPECT_EQ(v6_hit.mac, kLaptop);
    // The refresh an expired table calls for is asked once.
    EXPECT_TRUE(d.look_up("10.44.0.2").answered);
    EXPECT_EQ(d.queued.size(), row.refreshes);
  }
  const DeviceAnswer not_an_address = d.look_up("10.44.0.x");
  EXPECT_TRUE(not_an_address.answered);
  EXPECT_EQ(not_an_address.mac, std::nullopt);
}

// The address appears after the table was built: its record waits for the first table built
// after it, whether the table it meets is fresh or expired, and that table gives the device.
TEST(DnsDeviceDirectory, AnUnknownAddressWaitsForATableBuiltAfterIt) {
  struct Row {
    const char* name;
    const char* ip;
    bool built_at_start;
    std::chrono::seconds age;
  };
  for (const Row row : {Row{"IPv4, fresh table", "10.44.0.3", true, 2s},
                        Row{"IPv4, expired table", "10.44.0.3", true, 7s},
                        Row{"IPv6, never built", "fd44::3", false, 0s},
                        Row{"IPv6, expired table", "fd44::3", true, 6s}}) {
    SCOPED_TRACE(row.name);
    Directory d;
    if (row.built_at_start) d.directory->refresh_blocking();
    d.ipv4[{10, 44, 0, 3}] = kLaptop;
    d.ipv6[kLaptop] = {v6("fe80::20"), v6("fd44::3")};
    d.now += row.age;
    const auto captured = d.now;
    const DeviceAnswer first = d.look_up(row.ip);
    EXPECT_FALSE(first.answered);
    ASSERT_EQ(d.queued.size(), 1u);
    d.now += 1s;
    d.run_queued();
    const DeviceAnswer landed = DnsDeviceDirectory::answer(d.directory->tables(), row.ip, captured);
    EXPECT_TRUE(landed.answered);
    EXPECT_EQ(landed.mac, kLaptop);
  }
}

// An unknown address that stays unknown: the table built after it says so.
TEST(DnsDeviceDirectory, ATableBuiltAfterTheCaptureAnswersThatNothingIsThere) {
  Directory d;
  d.directory->refresh_blocking();
  d.now += 2s;
  const auto captured = d.now;
  EXPECT_FALSE(d.look_up("10.44.0.9").answered);
  d.run_queued();
  const DeviceAnswer answer =
      DnsDeviceDirectory::answer(d.directory->tables(), "10.44.0.9", captured);
  EXPECT_TRUE(answer.answered);
  EXPECT_EQ(answer.mac, std::nullopt);
}

// One build per family at a time, whatever the lookups, and at most one a second: lookups made
// while a build waits or runs are answered by it or by the next.
TEST(DnsDeviceDirectory, OneBuildPerFamilyAtATimeAndOneASecond) {
  Directory d;
  d.directory->refresh_blocking();
  EXPECT_EQ(d.ipv4_builds, 1);
  EXPECT_EQ(d.ipv6_builds, 1);
  d.now += 5s;
  for (const char* ip : {"10.44.0.2", "10.44.0.3", "fd44::2", "10.44.0.4", "fd44::3"}) {
    EXPECT_FALSE(d.look_up(ip).answered) << ip;
  }
  ASSERT_EQ(d.queued.size(), 2u);
  // Captured while the IPv4 build runs: that build cannot answer it, the next one will.
  d.during_build = [&] {
    d.now += 100ms;
    EXPECT_FALSE(d.look_up("10.44.0.5").answered);
  };
  d.run_queued();
  EXPECT_EQ(d.ipv4_builds, 2);
  EXPECT_EQ(d.ipv6_builds, 2);
  EXPECT_TRUE(d.queued.empty()) << "a second build started within the second";
  d.now += 500ms;
  d.directory->start_due_builds();
  EXPECT_TRUE(d.queued.empty());
  d.now += 500ms;
  d.directory->start_due_builds();
  ASSERT_EQ(d.queued.size(), 1u);
  d.run_queued();
  EXPECT_EQ(d.ipv4_builds, 3);
  EXPECT_EQ(d.ipv6_builds, 2);
}

// A build that cannot read its table keeps the one it had: known devices stay known, and the
// records that waited for it are answered by what that table knew.
TEST(DnsDeviceDirectory, AFailedBuildKeepsTheTableItHad) {
  Directory d;
  d.ipv4[{10, 44, 0, 2}] = kLaptop;
  d.directory->refresh_blocking();
  d.now += 2s;
  d.ipv4_fails = true;
  const auto captured = d.now;
  EXPECT_FALSE(d.look_up("10.44.0.3").answered);
  d.run_queued();
  const DeviceTables tables = d.directory->tables();
  EXPECT_EQ(DnsDeviceDirectory::answer(tables, "10.44.0.2", d.now).mac, kLaptop);
  const DeviceAnswer waited = DnsDeviceDirectory::answer(tables, "10.44.0.3", captured);
  EXPECT_TRUE(waited.answered);
  EXPECT_EQ(waited.mac, std::nullopt);
}

// The daemon's directory: records wait for its builds, so a build must not queue behind
// whatever holds the general lane (blocking HTTP handlers, posts), or every new device's records
// would wait for that too. The first lookup is judged by the tables taken before it, which the
// lane has not built yet, so it is unanswered whichever thread runs first.
TEST(DnsDeviceDirectory, TheDaemonsRebuildsDoNotQueueBehindTheGeneralLane) {
  auto lanes = std::make_shared<BlockingLanes>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(lanes->general().executor(), [released] { released.wait(); });
  DnsDeviceDirectory::Sources sources;
  sources.ipv4 = [] { return IpMacMap{{{10, 44, 0, 3}, kLaptop}}; };
  sources.ipv6 = [] { return Ipv6NeighborMap{}; };
  const auto directory = make_dns_device_directory(lanes, std::move(sources));
  const DeviceTables before = directory->tables();
  const auto captured = directory->now();
  ASSERT_FALSE(directory->find(before, "10.44.0.3", captured).answered);
  DeviceAnswer landed;
  const bool answered = eventually(
      [&] {
        landed = DnsDeviceDirectory::answer(directory->tables(), "10.44.0.3", captured);
        return landed.answered;
      },
      10s);
  release.set_value();
  lanes->drain();
  EXPECT_TRUE(answered) << "the rebuild waited for the general lane";
  EXPECT_EQ(landed.mac, kLaptop);
}

// The daemon's stop ends the commands of a rebuild and refuses those it would start. The tables
// the directory had still answer: the records held at the stop get the devices they knew, where
// an empty table would take their device away.
TEST(DnsDeviceDirectory, ARebuildTheStopCutShortKeepsTheTablesItHad) {
  TempDir tools;
  write_tool(tools.path(), "ip",
             fmt::format("#!/bin/sh\n"
                         "case \"$*\" in\n"
                         "  '-4 neigh show') echo '10.44.0.3 dev lan lladdr {0} REACHABLE' ;;\n"
                         "  '-6 neigh show') echo 'fd44::3 dev lan lladdr {0} REACHABLE' ;;\n"
                         "esac\n",
                         format_mac(kLaptop)));
  const PathPrefix path(tools.path());
  auto lanes = std::make_shared<BlockingLanes>(1);
  Clock::time_point now{};
  DnsDeviceDirectory::Sources sources;
  sources.now = [&now] { return now; };
  const auto directory = make_dns_device_directory(lanes, std::move(sources));
  directory->refresh_blocking();
  for (const char* ip : {"10.44.0.3", "fd44::3"}) {
    ASSERT_EQ(DnsDeviceDirectory::answer(directory->tables(), ip, now).mac, kLaptop) << ip;
  }

  lanes->commands()->stop_all();
  now += 7s;
  for (const char* ip : {"10.44.0.3", "fd44::3"}) {
    SCOPED_TRACE(ip);
    // The expired table answers at once and asks for a fresh one, which the stop cuts short.
    const DeviceTables before = directory->tables();
    EXPECT_EQ(directory->find(before, ip, now).mac, kLaptop);
    ASSERT_TRUE(directory->wait_for_landing(before.landed, Clock::now() + 10s));
    EXPECT_EQ(DnsDeviceDirectory::answer(directory->tables(), ip, now).mac, kLaptop);
  }
  lanes->drain();
}

// The daemon's stop drains the lanes, and a lane drops the work it has not begun: a build still
// queued behind another then never runs. It must keep nothing alive (the directory holds the
// lanes it schedules on), or the sanitizer pass reports a leak in the exit status.
TEST(DnsDeviceDirectory, ABuildTheStopDropsKeepsNothingAlive) {
  auto lanes = std::make_shared<BlockingLanes>(1);
  std::promise<void> busy;
  std::promise<void> release;
  asio::post(lanes->serial(DnsModule::kDeviceLane).executor(),
             [&busy, released = release.get_future().share()] {
               busy.set_value();
               released.wait();
             });
  busy.get_future().wait();
  DnsDeviceDirectory::Sources sources;
  sources.ipv4 = [] { return IpMacMap{}; };
  sources.ipv6 = [] { return Ipv6NeighborMap{}; };
  auto directory = make_dns_device_directory(lanes, std::move(sources));
  ASSERT_FALSE(directory->find(directory->tables(), "10.44.0.3", directory->now()).answered);

  // The stop: the lanes take no more work, the work in progress ends, the rest is dropped.
  lanes->serial(DnsModule::kDeviceLane).stop();
  release.set_value();
  lanes->drain();
  const std::weak_ptr<DnsDeviceDirectory> directory_left = directory;
  const std::weak_ptr<BlockingLanes> lanes_left = lanes;
  directory.reset();
  lanes.reset();
  EXPECT_TRUE(directory_left.expired()) << "the dropped build keeps its directory alive";
  EXPECT_TRUE(lanes_left.expired()) << "the dropped build keeps the lanes alive";
}

// --- records held for their device --------------------------------------------------------

struct Held {
  Directory d;
  std::shared_ptr<DnsQueryStore> store = std::make_shared<DnsQueryStore>();
  DnsCaptureContext context;

  Held() {
    context.store = store;
    context.hostname_bindings = std::make_shared<HostnameBindings>();
    context.max_records = 10'000;
    context.devices = d.directory;
  }

  void take(const Frame& frame, std::uint64_t timestamp) {
    PacketHeader header{};
    header.timestamp = timestamp;
    const Bytes bytes = Frame(frame).bytes();
    auto packet = extract_dns_payload(header, bytes);
    ASSERT_TRUE(packet);
    process_dns_packet(*packet, context, false);
  }
  // The drain's tick and the stop.
  std::size_t tick() { return store_held_dns_records(context); }
  void stop() { store_all_held_dns_records(context); }

  std::vector<DnsQueryRecord> records() {
    std::lock_guard lock(store->mutex);
    return {store->records.begin(), store->records.end()};
  }
};

Frame query_from(const char* client, std::uint16_t id) {
  Frame f;
  f.eth(kLaptop, kRouter)
      .ipv4(client, "10.44.0.1")
      .udp(50000, 53)
      .raw(DnsMessageBuilder().id(id).question("held.example", kDnsA).bytes());
  return f;
}

Frame answer_to(const char* client, std::uint16_t id) {
  Frame f;
  f.eth(kRouter, kLaptop)
      .ipv4("10.44.0.1", client)
      .udp(53, 50000)
      .raw(DnsMessageBuilder().id(id).response().question("held.example", kDnsA).bytes());
  return f;
}

// The first exchange of a new address after the tables expired: query and response wait for
// the build, then are stored in order, matched, with the device.
TEST(DnsHeldRecords, TheFirstExchangeOfANewAddressWaitsForItsDevice) {
  Held h;
  h.d.new_laptop_after_expiry();
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  h.take(answer_to("10.44.0.3", 1), 1'004'000'000);
  EXPECT_TRUE(h.records().empty()) << "nothing is stored before its device is known";
  EXPECT_EQ(h.tick(), 2u);
  h.d.run_queued();
  EXPECT_EQ(h.tick(), 0u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].is_query);
  for (const auto& r : records) {
    EXPECT_EQ(r.device_mac, format_mac(kLaptop));
    EXPECT_EQ(r.response_time_ms, 4u);
  }
}

// A build slower than the table's lifetime answers every record held for it, in one go: no
// record behind the first asks for a build of its own.
TEST(DnsHeldRecords, ASlowBuildAnswersEveryRecordHeldForIt) {
  Held h;
  h.d.new_laptop_after_expiry();
  for (std::uint16_t id = 1; id <= 6; ++id) {
    h.take(query_from("10.44.0.3", id), 1'000'000'000 + id);
    h.d.now += 100ms;
  }
  ASSERT_EQ(h.d.queued.size(), 1u);
  h.d.build_takes = 10s;
  h.d.run_queued();
  EXPECT_EQ(h.tick(), 0u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 6u);
  for (const auto& r : records) EXPECT_EQ(r.device_mac, format_mac(kLaptop));
  EXPECT_EQ(h.d.ipv4_builds, 2) << "one build at the start, one for all six records";
  EXPECT_TRUE(h.d.queued.empty());
}

// A record captured while a build runs is not answered by it (the build read the neighbours
// before the record came): it waits for the next build, which starts once the gap has passed.
TEST(DnsHeldRecords, ARecordCapturedDuringABuildWaitsForTheNext) {
  Held h;
  h.d.new_laptop_after_expiry();
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  h.d.during_build = [&] {
    h.d.ipv4[{10, 44, 0, 4}] = kPhone;
    h.d.now += 100ms;
    h.take(query_from("10.44.0.4", 2), 1'100'000'000);
  };
  h.d.run_queued();
  EXPECT_EQ(h.tick(), 1u);
  auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].transaction_id, 1);
  EXPECT_EQ(records[0].device_mac, format_mac(kLaptop));
  h.d.now += 1s;
  EXPECT_EQ(h.tick(), 1u);
  ASSERT_EQ(h.d.queued.size(), 1u);
  h.d.run_queued();
  EXPECT_EQ(h.tick(), 0u);
  records = h.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].transaction_id, 2);
  EXPECT_EQ(records[1].device_mac, format_mac(kPhone));
}

// While a build runs (here, one that takes its whole time limit), a device the last table
// knows has its records stored at once, with its device, even though that table has expired.
TEST(DnsHeldRecords, AKnownAddressIsStoredAtOnceWhileABuildRuns) {
  Held h;
  h.d.ipv4[{10, 44, 0, 2}] = kPhone;
  h.d.new_laptop_after_expiry();
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  std::vector<DnsQueryRecord> during;
  h.d.build_takes = 10s;
  h.d.during_build = [&] {
    h.d.now += 100ms;
    h.take(query_from("10.44.0.2", 2), 1'100'000'000);
    h.tick();
    during = h.records();
  };
  h.d.run_queued();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].transaction_id, 2);
  EXPECT_EQ(during[0].device_mac, format_mac(kPhone));
  EXPECT_EQ(h.tick(), 0u);
  EXPECT_EQ(h.records().size(), 2u);
}

// The router adds a new device's neighbour entry only when it answers it: a query whose answer
// comes after the build it caused finds no device, and its response, captured once the entry
// exists, waits for a table built after it and finds the device there.
TEST(DnsHeldRecords, AResponseSlowerThanTheBuildFindsItsDevice) {
  struct Row {
    const char* name;
    const char* client;
  };
  for (const Row row : {Row{"IPv4", "10.44.0.6"}, Row{"IPv6", "fd44::6"}}) {
    SCOPED_TRACE(row.name);
    Held h;
    h.d.directory->refresh_blocking();
    h.d.now += 1s;  // the tables are fresh
    const bool v4 = std::string_view(row.name) == "IPv4";
    Frame asked;
    Frame answered;
    const auto message = DnsMessageBuilder().id(7).question("slow.example", kDnsA);
    if (v4) {
      asked = query_from(row.client, 7);
      answered = answer_to(row.client, 7);
    } else {
      asked.eth(kLaptop, kRouter)
          .ipv6(row.client, "fd44::1")
          .udp(50000, 53)
          .raw(DnsMessageBuilder(message).bytes());
      answered.eth(kRouter, kLaptop)
          .ipv6("fd44::1", row.client)
          .udp(53, 50000)
          .raw(DnsMessageBuilder(message).response().bytes());
    }
    h.take(asked, 1'000'000'000);
    h.d.run_queued();
    EXPECT_EQ(h.tick(), 0u);
    // The answer comes 300 ms later; the router learns the device on the way.
    if (v4) {
      h.d.ipv4[{10, 44, 0, 6}] = kLaptop;
    } else {
      h.d.ipv6[kLaptop] = {v6("fd44::6")};
    }
    h.d.now += 300ms;
    h.take(answered, 1'300'000'000);
    EXPECT_EQ(h.tick(), 1u);
    h.d.now += 700ms;
    EXPECT_EQ(h.tick(), 1u);
    h.d.run_queued();
    EXPECT_EQ(h.tick(), 0u);
    const auto records = h.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].device_mac, "") << "the query came before the device was a neighbour";
    EXPECT_EQ(records[1].device_mac, format_mac(kLaptop)) << "the response";
    EXPECT_EQ(records[0].response_time_ms, 300u);
    EXPECT_EQ(records[1].response_time_ms, 300u);
  }
}

// Past the bound, the oldest held record is stored without its device at once, instead of the
// drain waiting for `ip`.
TEST(DnsHeldRecords, AFullHoldStoresItsOldestWithoutWaiting) {
  Held h;
  h.d.new_laptop_after_expiry();
  for (std::size_t i = 0; i < kMaxHeldDnsRecords; ++i) {
    h.take(query_from("10.44.0.3", static_cast<std::uint16_t>(i)), 1'000'000'000 + i);
  }
  EXPECT_EQ(h.context.held.size(), kMaxHeldDnsRecords);
  EXPECT_TRUE(h.records().empty());
  h.take(query_from("10.44.0.3", 9), 2'000'000'000);
  EXPECT_EQ(h.context.held.size(), kMaxHeldDnsRecords);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].transaction_id, 0);
  EXPECT_EQ(records[0].device_mac, "");
  // The build still answers the others.
  h.d.run_queued();
  EXPECT_EQ(h.tick(), 0u);
  EXPECT_EQ(h.records().back().device_mac, format_mac(kLaptop));
}

// The stop waits for the build of the held records once, at most 2 s, then stores them all:
// with the device when the build landed in time, without it when it did not.
TEST(DnsHeldRecords, TheStopWaitsOnceAtMostTwoSecondsForTheBuild) {
  struct Row {
    const char* name;
    bool lands;
  };
  for (const Row row :
       {Row{"the build lands during the wait", true}, Row{"the build never lands", false}}) {
    SCOPED_TRACE(row.name);
    Held h;
    h.d.new_laptop_after_expiry();
    for (std::uint16_t id = 1; id <= 50; ++id) {
      h.take(query_from("10.44.0.3", id), 1'000'000'000 + id);
      h.d.now += 100ms;
    }
    ASSERT_EQ(h.context.held.size(), 50u);
    ASSERT_EQ(h.d.queued.size(), 1u);
    std::jthread lane;
    if (row.lands) lane = std::jthread([job = h.d.queued.front()] { job(); });
    const auto started = Clock::now();
    h.stop();
    const auto waited = Clock::now() - started;
    lane = {};
    EXPECT_TRUE(h.context.held.empty());
    const auto records = h.records();
    ASSERT_EQ(records.size(), 50u);
    for (const auto& r : records) EXPECT_EQ(r.device_mac, row.lands ? format_mac(kLaptop) : "");
    if (!row.lands) {
      EXPECT_GE(waited, 1900ms);
      // Once per record would take minutes.
      EXPECT_LT(waited, 20s) << "waited more than once";
    }
  }
}

}  // namespace mp::test::dns_device_directory_test

// The DNS records' devices: the IPv6 neighbour map built from `ip` output, and the directory
// that answers lookups from tables rebuilt on the blocking lane, never on the drain.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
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

// Tables the test changes, a clock it moves, and rebuilds that wait in a queue until the test
// runs them, as the blocking lane would.
struct Directory {
  IpMacMap ipv4;
  Ipv6NeighborMap ipv6;
  Clock::time_point now{};
  int ipv4_builds = 0;
  int ipv6_builds = 0;
  std::vector<std::function<void()>> queued;
  std::shared_ptr<DnsDeviceDirectory> directory;

  explicit Directory(std::chrono::milliseconds longest_rebuild = std::chrono::seconds(25)) {
    DnsDeviceDirectory::Sources sources;
    sources.longest_rebuild = longest_rebuild;
    sources.ipv4 = [this] {
      ++ipv4_builds;
      return ipv4;
    };
    sources.ipv6 = [this] {
      ++ipv6_builds;
      return ipv6;
    };
    sources.now = [this] { return now; };
    directory = std::make_shared<DnsDeviceDirectory>(
        std::move(sources), [this](std::function<void()> work) { queued.push_back(work); });
  }

  // The tables are built, then the laptop takes 10.44.0.3 and the tables expire.
  void new_laptop_after_expiry() {
    directory->refresh_blocking();
    ipv4[{10, 44, 0, 3}] = kLaptop;
    now += 7s;
  }

  void run_queued() {
    auto work = std::move(queued);
    queued.clear();
    for (auto& job : work) job();
  }
};

TEST(DnsDeviceDirectory, AFreshTableAnswersAtOnce) {
  Directory d;
  d.ipv4[{10, 44, 0, 2}] = kLaptop;
  d.ipv6[kLaptop] = {v6("fd44::2")};
  d.directory->refresh_blocking();
  d.now += 4s;
  const DeviceLookup v4 = d.directory->find("10.44.0.2");
  EXPECT_TRUE(v4.answered());
  EXPECT_EQ(v4.mac, kLaptop);
  const DeviceLookup v6_hit = d.directory->find("fd44::2");
  EXPECT_TRUE(v6_hit.answered());
  EXPECT_EQ(v6_hit.mac, kLaptop);
  const DeviceLookup unknown = d.directory->find("10.44.0.9");
  EXPECT_TRUE(unknown.answered());
  EXPECT_EQ(unknown.mac, std::nullopt);
  const DeviceLookup not_an_address = d.directory->find("10.44.0.x");
  EXPECT_TRUE(not_an_address.answered());
  EXPECT_EQ(not_an_address.mac, std::nullopt);
  EXPECT_TRUE(d.queued.empty());
}

// The address appears after the table was built; the first lookup after the table expired
// gets its device from the rebuild, not the old table's "none".
TEST(DnsDeviceDirectory, ANewAddressAfterExpiryIsAnsweredByTheRebuild) {
  Directory d;
  d.new_laptop_after_expiry();
  const DeviceLookup first = d.directory->find("10.44.0.3");
  ASSERT_FALSE(first.answered());
  ASSERT_EQ(d.queued.size(), 1u);
  EXPECT_FALSE(d.directory->find_after("10.44.0.3", first.awaited_build).answered());
  d.run_queued();
  const DeviceLookup after = d.directory->find_after("10.44.0.3", first.awaited_build);
  EXPECT_TRUE(after.answered());
  EXPECT_EQ(after.mac, kLaptop);
  // The rebuilt table is fresh: the next lookup answers at once.
  EXPECT_EQ(d.directory->find("10.44.0.3").mac, kLaptop);
  EXPECT_TRUE(d.queued.empty());
}

// Nothing built the IPv6 table before (or it expired): the first IPv6 query's lookup waits for
// the build it causes.
TEST(DnsDeviceDirectory, TheFirstIpv6LookupIsAnsweredByTheBuildItCauses) {
  struct Row {
    const char* name;
    bool built_at_start;
  };
  for (const Row row : {Row{"never built", false}, Row{"built at the start, expired", true}}) {
    SCOPED_TRACE(row.name);
    Directory d;
    if (row.built_at_start) d.directory->refresh_blocking();
    d.ipv6[kLaptop] = {v6("fe80::20"), v6("fd44::2")};
    d.now += 6s;
    const DeviceLookup first = d.directory->find("fd44::2");
    ASSERT_FALSE(first.answered());
    d.run_queued();
    EXPECT_EQ(d.directory->find_after("fd44::2", first.awaited_build).mac, kLaptop);
  }
}

TEST(DnsDeviceDirectory, OneRebuildPerFamilyAtATime) {
  Directory d;
  d.directory->refresh_blocking();
  EXPECT_EQ(d.ipv4_builds, 1);
  EXPECT_EQ(d.ipv6_builds, 1);
  d.now += 5s;
  std::vector<DeviceLookup> waiting;
  for (const char* ip : {"10.44.0.2", "10.44.0.3", "fd44::2", "10.44.0.4", "fd44::3"}) {
    waiting.push_back(d.directory->find(ip));
    EXPECT_FALSE(waiting.back().answered()) << ip;
  }
  // One rebuild of each family, which every lookup meanwhile waits for.
  ASSERT_EQ(d.queued.size(), 2u);
  for (const auto& lookup : waiting) EXPECT_EQ(lookup.awaited_build, 2u);
  d.run_queued();
  EXPECT_EQ(d.ipv4_builds, 2);
  EXPECT_EQ(d.ipv6_builds, 2);
  d.now += 4s;
  EXPECT_TRUE(d.directory->find("10.44.0.2").answered());
  EXPECT_TRUE(d.queued.empty());
  // Expired again: one more rebuild.
  d.now += 2s;
  EXPECT_FALSE(d.directory->find("10.44.0.2").answered());
  EXPECT_FALSE(d.directory->find("10.44.0.5").answered());
  EXPECT_EQ(d.queued.size(), 1u);
}

// A rebuild that takes longer than the table's lifetime still answers the lookups that waited
// for it, rather than sending them after yet another rebuild.
TEST(DnsDeviceDirectory, ASlowRebuildStillAnswersItsLookups) {
  Directory d;
  d.new_laptop_after_expiry();
  const DeviceLookup first = d.directory->find("10.44.0.3");
  ASSERT_FALSE(first.answered());
  d.run_queued();
  d.now += 20s;
  EXPECT_EQ(d.directory->find_after("10.44.0.3", first.awaited_build).mac, kLaptop);
}

TEST(DnsDeviceDirectory, WaitAndFindWaitsForTheRebuildOnItsLane) {
  Directory d;
  d.new_laptop_after_expiry();
  const DeviceLookup first = d.directory->find("10.44.0.3");
  ASSERT_FALSE(first.answered());
  ASSERT_EQ(d.queued.size(), 1u);
  auto lane = std::async(std::launch::async, [job = d.queued.front()] {
    std::this_thread::sleep_for(50ms);
    job();
  });
  const DeviceLookup waited = d.directory->wait_and_find("10.44.0.3", first.awaited_build);
  EXPECT_TRUE(waited.answered());
  EXPECT_EQ(waited.mac, kLaptop);
  lane.get();
}

// A rebuild stuck behind other work on its lane: past the longest rebuild, the table as it
// stands answers, and the lookup says so.
TEST(DnsDeviceDirectory, WaitAndFindGivesUpAfterTheLongestRebuild) {
  Directory d(std::chrono::milliseconds(50));
  d.ipv4[{10, 44, 0, 2}] = kLaptop;
  d.directory->refresh_blocking();
  d.now += 6s;
  const DeviceLookup first = d.directory->find("10.44.0.2");
  ASSERT_FALSE(first.answered());
  const DeviceLookup waited = d.directory->wait_and_find("10.44.0.2", first.awaited_build);
  EXPECT_FALSE(waited.answered());
  EXPECT_EQ(waited.mac, kLaptop);
  const DeviceLookup impatient =
      d.directory->wait_and_find("10.44.0.2", first.awaited_build, false);
  EXPECT_FALSE(impatient.answered());
  EXPECT_EQ(impatient.mac, kLaptop);
}

// The daemon's directory: records wait for its rebuilds, so a rebuild must not queue behind
// whatever holds the general lane (blocking HTTP handlers, posts), or every DNS record would
// wait for that too.
TEST(DnsDeviceDirectory, TheDaemonsRebuildsDoNotQueueBehindTheGeneralLane) {
  auto lanes = std::make_shared<BlockingLanes>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(lanes->general().executor(), [released] { released.wait(); });
  DnsDeviceDirectory::Sources sources;
  sources.ipv4 = [] { return IpMacMap{{{10, 44, 0, 3}, kLaptop}}; };
  sources.ipv6 = [] { return Ipv6NeighborMap{}; };
  sources.now = [] { return Clock::time_point{}; };
  const auto directory = make_dns_device_directory(lanes, std::move(sources));
  const DeviceLookup first = directory->find("10.44.0.3");
  ASSERT_FALSE(first.answered());
  DeviceLookup landed;
  const bool answered = eventually(
      [&] {
        landed = directory->find_after("10.44.0.3", first.awaited_build);
        return landed.answered();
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
  ASSERT_EQ(directory->find("10.44.0.3").mac, kLaptop);
  ASSERT_EQ(directory->find("fd44::3").mac, kLaptop);

  lanes->commands()->stop_all();
  now += 7s;
  for (const char* ip : {"10.44.0.3", "fd44::3"}) {
    SCOPED_TRACE(ip);
    const DeviceLookup first = directory->find(ip);
    ASSERT_FALSE(first.answered());
    const DeviceLookup landed = directory->wait_and_find(ip, first.awaited_build);
    EXPECT_TRUE(landed.answered());
    EXPECT_EQ(landed.mac, kLaptop);
  }
  lanes->drain();
}

// --- records held for their device --------------------------------------------------------

struct Held {
  Directory d;
  std::shared_ptr<DnsQueryStore> store = std::make_shared<DnsQueryStore>();
  DnsCaptureContext context;

  explicit Held(std::chrono::milliseconds longest_rebuild = std::chrono::seconds(25))
      : d(longest_rebuild) {
    context.store = store;
    context.hostname_bindings = std::make_shared<HostnameBindings>();
    context.max_records = 100;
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
// the rebuild, then are stored in order, matched, with the device.
TEST(DnsHeldRecords, TheFirstExchangeOfANewAddressWaitsForItsDevice) {
  Held h;
  h.d.new_laptop_after_expiry();
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  h.take(answer_to("10.44.0.3", 1), 1'004'000'000);
  EXPECT_TRUE(h.records().empty()) << "nothing is stored before its device is known";
  EXPECT_EQ(store_held_dns_records(h.context, false), 2u);
  h.d.run_queued();
  EXPECT_EQ(store_held_dns_records(h.context, false), 0u);
  const auto records = h.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].is_query);
  for (const auto& r : records) {
    EXPECT_EQ(r.device_mac, format_mac(kLaptop));
    EXPECT_EQ(r.response_time_ms, 4u);
  }
}

// A record whose table is fresh still waits behind one that is held: the store keeps arrival
// order.
TEST(DnsHeldRecords, LaterRecordsWaitBehindAHeldOne) {
  Held h;
  h.d.new_laptop_after_expiry();
  h.d.ipv6[kPhone] = {v6("fd44::2")};
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  ASSERT_EQ(h.d.queued.size(), 1u);
  h.d.run_queued();  // the IPv4 table is fresh again
  Frame v6_query;
  v6_query.eth(kPhone, kRouter)
      .ipv6("fd44::2", "fd44::1")
      .udp(50001, 53)
      .raw(DnsMessageBuilder().id(2).question("six.example", kDnsAaaa).bytes());
  h.take(v6_query, 1'001'000'000);  // the IPv6 table expired: held
  h.take(query_from("10.44.0.3", 3), 1'002'000'000);
  auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].transaction_id, 1);
  EXPECT_EQ(h.context.held.size(), 2u);
  h.d.run_queued();
  EXPECT_EQ(store_held_dns_records(h.context, false), 0u);
  records = h.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].transaction_id, 2);
  EXPECT_EQ(records[1].device_mac, format_mac(kPhone));
  EXPECT_EQ(records[2].transaction_id, 3);
  EXPECT_EQ(records[2].device_mac, format_mac(kLaptop));
}

// At the stop, and when the held records grow past their bound, the drain waits for the table.
TEST(DnsHeldRecords, TheStopAndAFullHoldWaitForTheTable) {
  Held h;
  h.d.new_laptop_after_expiry();
  h.take(query_from("10.44.0.3", 1), 1'000'000'000);
  ASSERT_EQ(h.d.queued.size(), 1u);
  auto lane = std::async(std::launch::async, [job = h.d.queued.front()] {
    std::this_thread::sleep_for(50ms);
    job();
  });
  EXPECT_EQ(store_held_dns_records(h.context, true), 0u);
  lane.get();
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].device_mac, format_mac(kLaptop));

  // A rebuild that has not landed by the time the hold is full: the drain waits for it.
  h.d.queued.clear();
  h.d.now += 7s;
  h.take(query_from("10.44.0.3", 2), 2'000'000'000);
  ASSERT_EQ(h.d.queued.size(), 1u);
  for (std::size_t i = 1; i < kMaxHeldDnsRecords; ++i) {
    h.take(query_from("10.44.0.3", 3), 2'000'000'000 + i);
  }
  EXPECT_EQ(h.context.held.size(), kMaxHeldDnsRecords);
  auto late = std::async(std::launch::async, [job = h.d.queued.front()] {
    std::this_thread::sleep_for(50ms);
    job();
  });
  h.take(query_from("10.44.0.3", 4), 3'000'000'000);
  late.get();
  EXPECT_TRUE(h.context.held.empty());
  EXPECT_EQ(h.records().size(), 100u);
  EXPECT_EQ(h.records().back().transaction_id, 4);
}

// A stop whose rebuild never lands waits once, then stores every held record with the tables
// as they stand.
TEST(DnsHeldRecords, AStopWaitsOnceForARebuildThatNeverLands) {
  Held h(std::chrono::milliseconds(200));
  h.d.ipv4[{10, 44, 0, 3}] = kLaptop;
  h.d.directory->refresh_blocking();
  h.d.now += 7s;
  for (std::uint16_t id = 1; id <= 50; ++id)
    h.take(query_from("10.44.0.3", id), 1'000'000'000 + id);
  ASSERT_EQ(h.context.held.size(), 50u);
  const auto started = Clock::now();
  EXPECT_EQ(store_held_dns_records(h.context, true), 0u);
  // Once per record would take ten seconds.
  EXPECT_LT(Clock::now() - started, 5s) << "waited once per record";
  const auto records = h.records();
  ASSERT_EQ(records.size(), 50u);
  for (const auto& r : records) EXPECT_EQ(r.device_mac, format_mac(kLaptop));
}

}  // namespace mp::test::dns_device_directory_test

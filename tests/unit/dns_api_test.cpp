/*
 * Tests the DNS API from parameter parsing up to the HTTP routes. parse_dns_query_request turns a
 * map of strings into paging values and a filter, matches_dns_query_filter applies that filter to
 * one record, build_dns_query_page groups and pages the records as JSON, and compute_dns_stats
 * builds the statistics. The helper make builds records with fixed client and server addresses,
 * and page_of runs parameters through parsing and page building. RouteFixture wires a DnsContext
 * in a temporary directory into a Router. The last tests use threads and promises to hold one side
 * at a chosen point and then check which locks are free or awaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "device/hostname_bindings.hpp"
#include "modules/dns/api/dns_queries.hpp"
#include "modules/dns/api/dns_routes.hpp"
#include "modules/dns/api/dns_stats.hpp"
#include "modules/dns/dns_file.hpp"
#include "support/eventually.hpp"
#include "support/library_hash_collisions.hpp"
#include "support/lock_waiters.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "web/route.hpp"
#include "web/router.hpp"

namespace mp::test::dns_api_test {

using nlohmann::json;

// Nanoseconds per millisecond. Record timestamps are in nanoseconds, so make and the clock tests
// multiply millisecond values by this.
constexpr std::int64_t kMs = 1'000'000;

DnsQueryRecord make(std::int64_t at_ms, bool is_query, std::string domain = "example.com.",
                    std::uint16_t id = 1) {
  DnsQueryRecord r;
  r.timestamp = at_ms * kMs;
  r.domain = std::move(domain);
  r.query_type = "A";
  r.transaction_id = id;
  r.is_query = is_query;
  r.source_ip = is_query ? "192.168.1.20" : "192.168.1.1";
  r.destination_ip = is_query ? "192.168.1.1" : "192.168.1.20";
  r.source_port = is_query ? 50000 : 53;
  r.destination_port = is_query ? 53 : 50000;
  if (!is_query) r.response_code = "Success";
  return r;
}

// The dump and parse round trip yields ordered_json, so tests can check key order and compare
// exact text. The last argument, 0, adds no epoch to the monotonic timestamps.
nlohmann::ordered_json page_of(const std::deque<DnsQueryRecord>& records,
                               const std::map<std::string, std::string>& params,
                               const std::map<MacAddress, std::string>& names = {}) {
  return nlohmann::ordered_json::parse(
      build_dns_query_page(records, parse_dns_query_request(params), names, 0).dump());
}

// Marks each item "?" for a query and "!" for a response. One vector comparison then checks both
// order and kind, e.g. "a.!" is the response for a.
std::vector<std::string> domains_of(const nlohmann::ordered_json& page) {
  std::vector<std::string> out;
  for (const auto& item : page["queries"]) {
    out.push_back(item["domain"].get<std::string>() + (item["is_query"].get<bool>() ? "?" : "!"));
  }
  return out;
}

TEST(DnsQueryParameters, PagingValues) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::uint64_t page;
    std::uint64_t page_size;
  };
  // Without parameters, page is 1 and page_size is 20. A zero, negative, empty, non-numeric or
  // overflowing page falls back to 1, while a leading plus is accepted. page_size is clamped into
  // 1..1000. limit is read only when page_size is absent, because an unreadable page_size still
  // gives 20 rather than the limit.
  const std::vector<Case> cases = {
      {"none", {}, 1, 20},
      {"page 0", {{"page", "0"}}, 1, 20},
      {"page abc", {{"page", "abc"}}, 1, 20},
      {"page -2", {{"page", "-2"}}, 1, 20},
      {"page empty", {{"page", ""}}, 1, 20},
      {"page +3", {{"page", "+3"}}, 3, 20},
      {"page past 2^64", {{"page", "18446744073709551616"}}, 1, 20},
      {"page_size 5000", {{"page_size", "5000"}}, 1, 1000},
      {"page_size 0", {{"page_size", "0"}}, 1, 1},
      {"page_size abc beside limit 50", {{"page_size", "abc"}, {"limit", "50"}}, 1, 20},
      {"limit 50", {{"limit", "50"}}, 1, 50},
      {"page_size 7 beside limit 50", {{"page_size", "7"}, {"limit", "50"}}, 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parse_dns_query_request(c.params);
    EXPECT_EQ(request.page, c.page);
    EXPECT_EQ(request.page_size, c.page_size);
  }
}

TEST(DnsQueryFilters, EachFilterAsItReads) {
  DnsQueryRecord query = make(1, true);
  query.device_mac = "02:00:00:00:00:aa";
  query.device_name = "Laptop";
  query.query_type = "AAAA";
  DnsQueryRecord response = make(2, false);
  response.query_type = "AAAA";
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    bool query_passes;
    bool response_passes;
  };
  // The domain filter is a case-sensitive substring. The device filter matches the MAC or name
  // case-insensitively, or the client address on either side, so "168.1.20" passes both the query
  // (source) and the response (destination). The dns_server filter looks only at the server side,
  // so ".20" fails both. A query_type filter must equal the whole type after folding ("AAA"
  // fails).
  const std::vector<Case> cases = {
      {"empty domain matches all", {{"domain", ""}}, true, true},
      {"domain part", {{"domain", "ample"}}, true, true},
      {"domain keeps case", {{"domain", "Example"}}, false, false},
      {"device MAC in capitals", {{"device", "00:AA"}}, true, false},
      {"device name lower-cased", {{"device", "LAPTOP"}}, true, false},
      {"device by the LAN-side address", {{"device", "168.1.20"}}, true, true},
      {"is_query TRUE sets no filter", {{"is_query", "TRUE"}}, true, true},
      {"is_query false keeps responses", {{"is_query", "false"}}, false, true},
      {"query_type aaaa", {{"query_type", "aaaa"}}, true, true},
      {"query_type AAA", {{"query_type", "AAA"}}, false, false},
      {"dns_server by the server-side address", {{"dns_server", "168.1.1"}}, true, true},
      {"dns_server is not the client", {{"dns_server", ".20"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filter = parse_dns_query_request(c.params).filter;
    EXPECT_EQ(matches_dns_query_filter(query, filter), c.query_passes);
    EXPECT_EQ(matches_dns_query_filter(response, filter), c.response_passes);
  }
  // A record whose type is stored in lower case fails even the identical lower-case filter, so
  // only the filter side is folded to upper case.
  DnsQueryRecord lower = query;
  lower.query_type = "aaaa";
  EXPECT_FALSE(
      matches_dns_query_filter(lower, parse_dns_query_request({{"query_type", "aaaa"}}).filter));
}

// Letter case is folded with the Unicode mappings, not only for A to Z.
TEST(DnsQueryFilters, DeviceAndTypeFoldUnicodeCase) {
  DnsQueryRecord query = make(1, true);
  query.device_mac = "02:00:00:00:00:aa";
  query.query_type = "TYPEÉ";
  struct Case {
    std::string name;
    std::string device_name;
    std::map<std::string, std::string> params;
    bool passes;
  };
  // "another letter" fails because folding changes case but keeps the accent: É never matches E.
  // The last row shows the type filter is also upper-cased beyond ASCII.
  const std::vector<Case> cases = {
      {"capital É in the filter", "éxample", {{"device", "ÉXAMPLE"}}, true},
      {"capitals in the name", "ÉXAMPLE-PHONE", {{"device", "éxample"}}, true},
      {"Cyrillic", "Телефон Ольги", {{"device", "ТЕЛЕФОН"}}, true},
      {"Greek", "ΣΠΊΤΙ", {{"device", "σπίτι"}}, true},
      {"another letter", "éxample", {{"device", "EXAMPLE"}}, false},
      {"type upper-cased beyond A to Z", "", {{"query_type", "typeé"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    query.device_name = c.device_name;
    EXPECT_EQ(matches_dns_query_filter(query, parse_dns_query_request(c.params).filter), c.passes);
  }
}

TEST(DnsQueryPage, GroupsExchangesNewestFirst) {
  std::deque<DnsQueryRecord> records = {
      make(10, true, "a."),
      make(20, true, "b."),
      make(25, false, "a."),
      make(30, true, "c."),
  };
  // Another port, same exchange key: one group.
  records.push_back(make(5, true, "b."));
  records.back().source_port = 40000;
  const auto page = page_of(records, {});
  // Exchanges are ordered by their newest member, and members within an exchange by time. c. at 30
  // comes first, then the a. pair (response 25, query 10), then both b. queries (20, 5).
  EXPECT_EQ(domains_of(page), (std::vector<std::string>{"c.?", "a.!", "a.?", "b.?", "b.?"}));
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["total_pages"], 1);

  // Paging counts records, not exchanges: with page_size 2, page 2 holds the third and fourth
  // items, and total_pages is 5/2 rounded up, which is 3.
  const auto second = page_of(records, {{"page", "2"}, {"page_size", "2"}});
  EXPECT_EQ(domains_of(second), (std::vector<std::string>{"a.?", "b.?"}));
  EXPECT_EQ(second["total_pages"], 3);
  // The largest 64-bit page is kept as given and echoed back. The offset does not wrap to a filled
  // page: queries stay empty while total still counts all five.
  const auto beyond = page_of(records, {{"page", "18446744073709551615"}, {"page_size", "1000"}});
  EXPECT_TRUE(beyond["queries"].empty());
  EXPECT_EQ(beyond["total"], 5);
  EXPECT_EQ(beyond["page"], 18446744073709551615ull);

  const auto empty = page_of({}, {});
  // An empty store still reports page 1 but total_pages 0.
  EXPECT_EQ(empty.dump(), R"({"queries":[],"total":0,"page":1,"page_size":20,"total_pages":0})");
}

TEST(DnsQueryPage, ItemKeysTimesAndBoundNames) {
  // The formatted timestamp depends on the local time zone, so UTC is fixed for the duration of
  // the test.
  ScopedTimeZone utc("UTC0");
  DnsQueryRecord r = make(1500, true);
  r.device_mac = "02:00:00:00:00:aa";
  r.device_name = "old name";
  r.stored_wall_ns = 1'767'225'601'500'000'000;  // 2026-01-01 00:00:01.5 UTC
  // The binding keyed by the record's MAC bytes replaces the name stored on the record.
  const std::map<MacAddress, std::string> names = {{{2, 0, 0, 0, 0, 0xaa}, "bound"}};
  const auto page = page_of({r}, {}, names);
  const auto& item = page["queries"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "timestamp", "timestamp_formatted", "domain", "query_type", "response_code",
                      "response_time_ms", "source_ip", "destination_ip", "source_port",
                      "destination_port", "transaction_id", "is_query", "response_ips",
                      "response_records", "device_mac", "device_name"}));
  // The shown timestamp comes from stored_wall_ns in milliseconds, not from the monotonic 1500 ms
  // the record was made with.
  EXPECT_EQ(item["timestamp"], 1'767'225'601'500ull);
  EXPECT_EQ(item["timestamp_formatted"], "2026-01-01 00:00:01.500");
  EXPECT_EQ(item["device_name"], "bound");
  // A query without a measured response time gives null, not 0.
  EXPECT_TRUE(item["response_time_ms"].is_null());
  // Without a binding for the MAC, the name stored on the record is shown.
  EXPECT_EQ(page_of({r}, {})["queries"][0]["device_name"], "old name");
}

// A router without a clock starts 30 days behind, loads yesterday's records, and is set right
// (NTP) before today's queries come in: the list and the range go by the times shown.
TEST(DnsQueryPage, ClockSetRightAfterTheLoadKeepsTheShownOrder) {
  // Time constants in nanoseconds. kBootEpoch is the wall time at monotonic zero, and
  // epoch_at_load is the same start read 30 days early.
  constexpr std::int64_t kDay = 86'400'000 * kMs;
  constexpr std::int64_t kBootEpoch = 1'767'225'600'000 * kMs;  // monotonic zero, true time
  const std::int64_t now_mono = 10 * kDay;                      // ten days after boot
  const std::int64_t epoch_at_load = kBootEpoch - 30 * kDay;    // the clock read at start-up

  // Yesterday's exchange, written by an earlier run whose clock was right.
  const DnsQueryRecord old_query = make(0, true, "yesterday.");
  const DnsQueryRecord old_response = make(0, false, "yesterday.");
  std::deque<DnsQueryRecord> records;
  for (auto r : {old_query, old_response}) {
    r.timestamp = now_mono - kDay + (r.is_query ? 0 : 5 * kMs);
    // Writing with kBootEpoch and reading back with epoch_at_load reproduces a save by a run with
    // the right clock and a load by one 30 days behind.
    auto loaded = parse_dns_record_line(dns_record_line(r, kBootEpoch), epoch_at_load);
    ASSERT_TRUE(loaded) << loaded.error().message();
    records.push_back(std::move(*loaded));
  }
  // Today's, captured after the clock was set.
  records.push_back(make(now_mono / kMs - 60'000, true, "today."));
  records.push_back(make(now_mono / kMs - 59'990, false, "today."));
  // records[1] is yesterday's response and records[3] today's. Their different times show which
  // one the stats take as latest.
  records[1].response_time_ms = 5;
  records[3].response_time_ms = 10;

  const auto page = nlohmann::ordered_json::parse(
      build_dns_query_page(records, parse_dns_query_request({}), {}, kBootEpoch).dump());
  EXPECT_EQ(domains_of(page),
            (std::vector<std::string>{"today.!", "today.?", "yesterday.!", "yesterday.?"}));

  const auto stats = compute_dns_stats(records, {}, kBootEpoch);
  // The expected range runs from the loaded query's wall time to today's response at boot plus ten
  // days minus 59,990 ms, both in milliseconds.
  const auto yesterday_ms = static_cast<std::uint64_t>((kBootEpoch + now_mono - kDay) / kMs);
  const auto today_ms = static_cast<std::uint64_t>((kBootEpoch + now_mono) / kMs - 59'990);
  EXPECT_EQ(stats.time_range_start, yesterday_ms);
  EXPECT_EQ(stats.time_range_end, today_ms);
  EXPECT_EQ(stats.time_range_duration_minutes, (today_ms - yesterday_ms) / 60'000);
  // 10 comes from today's response, not the 5 of the loaded one, so latest follows the shown time.
  EXPECT_EQ(stats.latest_response_time_ms, 10u);
}

// A router whose clock runs ahead writes its records and loads them again at the next start;
// then the clock is set back (NTP). The records of this run come first however their shown
// times compare with the loaded ones: the list goes by capture, not by the time shown.
TEST(DnsQueryPage, ClockSetBackAfterTheLoadKeepsTheCaptureOrder) {
  constexpr std::int64_t kMinute = 60'000 * kMs;
  constexpr std::int64_t kBootEpoch = 1'767'225'600'000 * kMs;  // monotonic zero, true time
  const std::int64_t now_mono = 10 * 1440 * kMinute;            // ten days after boot
  struct Row {
    const char* name;
    std::int64_t ahead;       // how far the clock ran ahead until it was set back
    std::int64_t loaded_ago;  // when the loaded exchange was captured, before now
    std::int64_t live_ago;    // when this run's exchange was captured, before now
  };
  // In every row, ahead is larger than loaded_ago, so the loaded exchange was stamped later than
  // now. Two days ahead and one day ago gives a day in the future; a minute ahead and 31 s ago
  // gives 29 s in the future. The live one lies live_ago in the past, yet still comes first.
  const Row rows[] = {
      {"two days ahead, yesterday's records", 2 * 1440 * kMinute, 1440 * kMinute, kMinute},
      {"an hour ahead, records of ten minutes before the restart", 60 * kMinute, 12 * kMinute,
       2 * kMinute},
      {"a minute ahead, one record either side of the restart", kMinute, 31 * kMs, 29 * kMs},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::deque<DnsQueryRecord> records;
    for (bool is_query : {true, false}) {
      DnsQueryRecord r = make(0, is_query, "loaded.");
      // The response follows its query by 1 ms, so within each exchange the response is newer and
      // is listed first.
      r.timestamp = now_mono - row.loaded_ago + (is_query ? 0 : kMs);
      // Written and loaded while the clock ran ahead.
      auto loaded =
          parse_dns_record_line(dns_record_line(r, kBootEpoch + row.ahead), kBootEpoch + row.ahead);
      ASSERT_TRUE(loaded) << loaded.error().message();
      records.push_back(std::move(*loaded));
    }
    for (bool is_query : {true, false}) {
      DnsQueryRecord r = make(0, is_query, "live.");
      r.timestamp = now_mono - row.live_ago + (is_query ? 0 : kMs);
      records.push_back(r);
    }
    // Shown with the clock set right.
    const auto page = nlohmann::ordered_json::parse(
        build_dns_query_page(records, parse_dns_query_request({}), {}, kBootEpoch).dump());
    EXPECT_EQ(domains_of(page),
              (std::vector<std::string>{"live.!", "live.?", "loaded.!", "loaded.?"}));
  }
}

TEST(DnsStatistics, EmptyStore) {
  const auto stats = compute_dns_stats({}, {}, 0);
  // With no records, every count and time is 0 and success_rate is 0.0 rather than a division by
  // zero. latest_response_time_ms is null, and the top lists are empty arrays.
  EXPECT_EQ(nlohmann::ordered_json::parse(dns_stats_json(stats).dump()).dump(),
            R"({"stats":{"total_queries":0,"total_responses":0,"queries_with_response":0,)"
            R"("queries_without_response":0,"avg_response_time_ms":0.0,"min_response_time_ms":0,)"
            R"("max_response_time_ms":0,"latest_response_time_ms":null,)"
            R"("response_time_percentiles":{"p50":0,"p90":0,"p95":0,"p99":0},"success_count":0,)"
            R"("failure_count":0,"success_rate":0.0,"response_codes":[],"top_domains":[],)"
            R"("top_query_types":[],"top_devices":[],"top_dns_servers":[],"unique_devices":0,)"
            R"("time_range_start":0,"time_range_end":0,"time_range_duration_minutes":0}})");
}

TEST(DnsStatistics, OneAnsweredExchange) {
  DnsQueryRecord q = make(1000, true);
  DnsQueryRecord r = make(1012, false);
  q.response_time_ms = r.response_time_ms = 12;
  // Both records carry 12 ms, but the query and the response are counted once each and the
  // exchange as one answered query. The epoch of 10^12 ns moves the range by 1,000,000 ms.
  const auto stats = compute_dns_stats({q, r}, {}, 1'000'000'000'000);
  EXPECT_EQ(stats.total_queries, 1u);
  EXPECT_EQ(stats.total_responses, 1u);
  EXPECT_EQ(stats.queries_with_response, 1u);
  EXPECT_EQ(stats.queries_without_response, 0u);
  EXPECT_DOUBLE_EQ(stats.avg_response_time_ms, 12);
  EXPECT_EQ(stats.min_response_time_ms, 12u);
  EXPECT_EQ(stats.max_response_time_ms, 12u);
  EXPECT_EQ(stats.p50, 12u);
  EXPECT_EQ(stats.p99, 12u);
  EXPECT_EQ(stats.latest_response_time_ms, 12u);
  EXPECT_EQ(stats.time_range_start, 1'000'000u + 1000u);
  EXPECT_EQ(stats.time_range_end, 1'000'000u + 1012u);
}

TEST(DnsStatistics, PercentilesCodesAndTopLists) {
  std::deque<DnsQueryRecord> records;
  // Ten responses take 1 to 10 ms, and the fifth fails, which gives nine successes and one
  // failure.
  for (int i = 1; i <= 10; ++i) {
    auto r = make(i, false);
    r.response_time_ms = static_cast<std::uint64_t>(i);
    r.response_code = i == 5 ? "Domain not found" : "Success";
    records.push_back(r);
  }
  for (int i = 0; i < 11; ++i)
    records.push_back(make(100 + i, true, "d" + std::to_string(i) + "."));
  records.push_back(make(200, true, "twice."));
  records.push_back(make(119'100, true, "twice."));
  const auto stats = compute_dns_stats(records, {}, 0);
  // A p50 of 6 for the samples 1 to 10 shows that percentiles are taken from the samples, not
  // interpolated between them.
  EXPECT_EQ(stats.p50, 6u);
  EXPECT_EQ(stats.p90, 10u);
  EXPECT_EQ(stats.p95, 10u);
  EXPECT_EQ(stats.p99, 10u);
  EXPECT_EQ(stats.latest_response_time_ms, 10u);
  EXPECT_EQ(stats.success_count, 9u);
  EXPECT_EQ(stats.failure_count, 1u);
  EXPECT_DOUBLE_EQ(stats.success_rate, 0.9);
  ASSERT_EQ(stats.response_codes.size(), 2u);
  EXPECT_EQ(stats.response_codes[0].code, "Success");
  EXPECT_DOUBLE_EQ(stats.response_codes[1].percentage, 0.1);
  // Twelve names compete and ten are kept: the count leads, then ties go in byte order. So d10
  // comes before d2, and d8 and d9 drop out.
  ASSERT_EQ(stats.top_domains.size(), 10u);
  EXPECT_EQ(stats.top_domains[0], (DnsTopEntry{"twice.", 2}));
  EXPECT_EQ(stats.top_domains[1], (DnsTopEntry{"d0.", 1}));
  EXPECT_EQ(stats.top_domains[2], (DnsTopEntry{"d1.", 1}));
  EXPECT_EQ(stats.top_domains[3], (DnsTopEntry{"d10.", 1}));  // byte order
  EXPECT_EQ(stats.top_domains[9], (DnsTopEntry{"d7.", 1}));
  // 13 is the number of queries (eleven plus two), so responses are not counted for query types or
  // servers.
  EXPECT_EQ(stats.top_query_types, (std::vector<DnsTopEntry>{{"A", 13}}));
  EXPECT_EQ(stats.top_dns_servers, (std::vector<DnsTopEntry>{{"192.168.1.1", 13}}));
  // 1 ms to 119.1 s: one whole minute.
  EXPECT_EQ(stats.time_range_duration_minutes, 1u);
}

// The statistics count names a LAN device sends: names that share the library's own string
// hash must not share one chain of the count table, or every stats request would compare
// each such name with all the others.
TEST(DnsStatistics, NamesOfOneLibraryHashSpreadOverTheCountTable) {
  // The names are built so that std::hash gives them all one value. DnsNameCounts must still hash
  // each of them apart.
  const auto names = names_of_one_library_hash();
  std::set<std::size_t> library_hashes;
  for (const auto& name : names) library_hashes.insert(std::hash<std::string_view>{}(name));
  // The names are built for this toolchain's string hash; if they no longer share it, the test
  // would show nothing.
  ASSERT_EQ(library_hashes.size(), 1u) << "the names do not share the library's string hash";
  std::set<std::size_t> hashes;
  for (const auto& name : names) hashes.insert(DnsNameCounts::hasher{}(name));
  EXPECT_EQ(hashes.size(), names.size());
}

TEST(DnsStatistics, DeviceLabels) {
  struct Case {
    std::string name;
    std::string mac;
    std::string device_name;
    std::vector<DnsTopEntry> top;
    std::uint64_t unique;
  };
  // A bound name wins, and a binding to an empty name falls through to the MAC string, not to the
  // record's own name. A record with no MAC can be labelled by name but adds no unique device,
  // while any non-empty MAC text, even "junk", counts as one.
  const std::map<MacAddress, std::string> names = {{{2, 0, 0, 0, 0, 1}, "bound"},
                                                   {{2, 0, 0, 0, 0, 2}, ""}};
  const std::vector<Case> cases = {
      {"no MAC, no name", "", "", {}, 0},
      {"no MAC, a name", "", "phone", {{"phone", 1}}, 0},
      {"bound MAC", "02:00:00:00:00:01", "phone", {{"bound", 1}}, 1},
      {"bound to an empty name", "02:00:00:00:00:02", "phone", {{"02:00:00:00:00:02", 1}}, 1},
      {"unbound MAC with a name", "02:00:00:00:00:03", "phone", {{"phone", 1}}, 1},
      {"unbound MAC alone", "02:00:00:00:00:03", "", {{"02:00:00:00:00:03", 1}}, 1},
      {"not a MAC", "junk", "", {{"junk", 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = make(1, true);
    q.device_mac = c.mac;
    q.device_name = c.device_name;
    const auto stats = compute_dns_stats({q}, names, 0);
    EXPECT_EQ(stats.top_devices, c.top);
    EXPECT_EQ(stats.unique_devices, c.unique);
  }
}

// The DNS routes behind a router, as the server calls them.
struct RouteFixture {
  TempDir dir;
  std::shared_ptr<DnsContext> context;
  RouteGroup group;
  std::unique_ptr<Router> router;
  explicit RouteFixture(bool storage) {
    Config config;
    config.common.data_dir = dir.path().string();
    config.dns.dns_enable_storage = storage;
    config.dns.dns_max_records = 2;
    context = std::make_shared<DnsContext>(make_dns_context(
        config, std::nullopt, std::make_shared<HostnameBindings>(), nullptr, nullptr, nullptr));
    group = dns_routes(context, std::make_shared<BlockingPool>(1));
    router = std::make_unique<Router>(std::vector<FixedRoute>{}, std::vector<RouteGroup>{group},
                                      std::make_shared<BlockingPool>(1));
  }
  // Runs the routed coroutine on its own io_context until it ends. A failed route becomes a 500
  // response that carries the error message.
  HttpResponse call(std::string method, std::string path) {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    asio::io_context io;
    auto replied = asio::co_spawn(io, router->route(request), asio::use_future);
    io.run();
    auto reply = replied.get();
    if (!reply) return {"error", reply.error().message(), 500};
    return *reply;
  }
};

TEST(DnsRoutes, TableMethodsAndFixedReplies) {
  RouteFixture f(false);
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
  };
  // Methods are matched case-sensitively ("get" gives 405). Paths must equal a prefix exactly, so
  // a trailing slash or extra letters give 404. A known path with the wrong method gives 405.
  const std::vector<Case> cases = {
      {"GET", "/api/dns/queries", 200},  {"GET", "/api/dns/stats", 200},
      {"GET", "/api/dns/config", 200},   {"POST", "/api/dns/config", 501},
      {"POST", "/api/dns/persist", 400}, {"DELETE", "/api/dns/stats", 405},
      {"POST", "/api/dns/queries", 405}, {"GET", "/api/dns/persist", 405},
      {"PUT", "/api/dns/config", 405},   {"get", "/api/dns/stats", 405},
      {"GET", "/api/dns/stats/", 404},   {"GET", "/api/dns/queriesX", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(f.call(c.method, c.path).status_code, c.status);
  }
  EXPECT_EQ(f.group.prefixes, (std::vector<std::string>{"/api/dns/queries", "/api/dns/stats",
                                                        "/api/dns/config", "/api/dns/persist"}));
  EXPECT_EQ(f.call("GET", "/api/dns/config").body,
            R"({"status":"success","data":{"config":{"enabled":false,"monitored_interfaces":[],)"
            R"("log_level":"info","retention_days":7}},"message":null})");
  EXPECT_EQ(
      f.call("POST", "/api/dns/config").body,
      R"({"status":"error","data":null,"message":"DNS configuration update not yet implemented"})");
  EXPECT_EQ(f.call("POST", "/api/dns/persist").body,
            R"x({"status":"error","data":null,"message":"DNS storage is not enabled )x"
            R"x((use --dns-enable-storage)"})x");
  // With storage disabled, the refused persist leaves no records file behind.
  EXPECT_FALSE(std::filesystem::exists(dns_records_path(f.dir.path().string())));
}

TEST(DnsRoutes, PersistWritesTheNewestWithinTheCap) {
  RouteFixture f(true);
  {
    std::lock_guard lock(f.context->dns_queries->mutex);
    // Three records are pushed under the store's own lock against a cap of 2, so the file must end
    // up with two lines.
    for (int i = 0; i < 3; ++i) f.context->dns_queries->records.push_back(make(i, true));
  }
  const auto reply = f.call("POST", "/api/dns/persist");
  EXPECT_EQ(reply.status_code, 200);
  EXPECT_EQ(reply.body, R"({"status":"success","data":null,"message":null})");
  EXPECT_EQ(split_lines(read_file(dns_records_path(f.dir.path().string()))).size(), 2u);
}

}  // namespace mp::test::dns_api_test

namespace mp::test::dns_api_test {

// A periodic save held between its copy and its write while /api/dns/persist runs: once the
// persist has answered, the file must not go back to the older copy.
TEST(DnsRoutes, AnOlderPeriodicCopyNeverOverwritesALaterPersist) {
  RouteFixture f(true);
  {
    std::lock_guard lock(f.context->dns_queries->mutex);
    f.context->dns_queries->records.push_back(make(1, true, "older."));
  }
  std::promise<void> copied;
  std::promise<void> go;
  auto released = go.get_future().share();
  std::thread periodic([&] {
    // The callback runs once the periodic save has taken its copy. It signals copied and then
    // blocks until go is set, holding the save before its write.
    EXPECT_TRUE(save_dns_records(*f.context, [&] {
      copied.set_value();
      released.wait();
    }));
  });
  copied.get_future().wait();
  {
    std::lock_guard lock(f.context->dns_queries->mutex);
    // Added after the periodic copy was taken, so only the persist can write "newer.".
    f.context->dns_queries->records.push_back(make(2, true, "newer."));
  }
  std::atomic<bool> answered = false;
  HttpResponse reply;
  std::thread persist([&] {
    reply = f.call("POST", "/api/dns/persist");
    answered = true;
  });
  // Either the persist answers while the periodic writer is held, or it waits for its turn.
  EXPECT_TRUE(eventually(
      [&] { return answered || testing::threads_waiting_on(*f.context->file_mutex) == 1; }));
  go.set_value();
  periodic.join();
  persist.join();
  EXPECT_EQ(reply.status_code, 200);
  // Named: the lines are views into it.
  const std::string saved = read_file(dns_records_path(f.dir.path().string()));
  const auto lines = split_lines(saved);
  ASSERT_FALSE(lines.empty());
  // The newest line must hold "newer.", so the held periodic write did not replace the persist's
  // file with its older copy.
  EXPECT_NE(lines.back().find(R"("domain":"newer.")"), std::string::npos) << lines.back();
}

}  // namespace mp::test::dns_api_test

namespace mp::test::dns_api_test {

// The list takes the store's lock only to copy it: a request held up on anything else (here
// the host names, which a writer holds) leaves the drain free to append.
TEST(DnsRoutes, TheQueryListHoldsNoStoreLockWhileItBuildsThePage) {
  RouteFixture f(false);
  {
    std::lock_guard lock(f.context->dns_queries->mutex);
    f.context->dns_queries->records.push_back(make(1, true));
  }
  HttpResponse reply;
  std::thread list;
  {
    // Holding the host-name bindings mutex stalls the list request once it looks up names. The
    // test waits until it is blocked there.
    std::lock_guard names(f.context->hostname_bindings->mutex);
    list = std::thread([&] { reply = f.call("GET", "/api/dns/queries"); });
    EXPECT_TRUE(eventually(
        [&] { return testing::threads_waiting_on(f.context->hostname_bindings->mutex) == 1; }));
    std::unique_lock store(f.context->dns_queries->mutex, std::try_to_lock);
    // While the list request is stalled, the store's mutex must still be free, so a drain can
    // append during page building.
    EXPECT_TRUE(store.owns_lock());
  }
  list.join();
  EXPECT_EQ(reply.status_code, 200);
}

}  // namespace mp::test::dns_api_test

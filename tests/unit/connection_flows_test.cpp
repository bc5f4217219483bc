/*
 * Tests the flow side of the connection module. It covers reading one conntrack line into both
 * tuples, counters and flags, and reading paging and filter parameters into a `FlowQuery`. It also
 * covers listing, filtering and sorting flows, rendering them as JSON with or without paging, and
 * the handler's error reply. `flow_of` chains the tokenizer and the parser, as the listing code
 * does for each line.
 */
#include "modules/connection/api/connection_flows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/connection/api/flow_query.hpp"
#include "modules/connection/conntrack_flow.hpp"

namespace mp {
namespace {

using FlowJson = nlohmann::ordered_json;

// The reply tuple swaps the addresses and ports, and the destination port is always 443.
std::string fl_tcp(const std::string& state, const std::string& src, const std::string& dst,
                   int sport) {
  return "tcp      6 100 " + state + " src=" + src + " dst=" + dst +
         " sport=" + std::to_string(sport) + " dport=443 src=" + dst + " dst=" + src +
         " sport=443 dport=" + std::to_string(sport) + " [ASSURED] mark=0 use=1\n";
}

std::string fl_udp(const std::string& src, int sport) {
  return "udp      17 29 src=" + src + " dst=192.168.1.1 sport=" + std::to_string(sport) +
         " dport=53 [UNREPLIED] src=192.168.1.1 dst=" + src +
         " sport=53 dport=" + std::to_string(sport) + " mark=0 use=1\n";
}

// Returns nullopt when the line cannot be tokenized, and otherwise whatever the parser makes of
// the tokens.
std::optional<ParsedConnectionFlow> flow_of(const std::string& line) {
  const auto tokens = conntrack_line_tokens(line);
  if (!tokens) return std::nullopt;
  return parse_conntrack_flow(*tokens);
}

TEST(ConntrackFlow, ReadsBothTuplesCountersAndFlags) {
  const auto flow = flow_of(
      "tcp      6 86399 ESTABLISHED src=192.168.1.12 dst=198.51.100.9 sport=40000 dport=80 "
      "packets=12 bytes=900 [UNREPLIED] src=198.51.100.9 dst=203.0.113.5 sport=80 dport=+40000 "
      "packets=10 bytes=8000 [ASSURED] mark=0 use=1");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(flow->protocol, "tcp");
  EXPECT_EQ(flow->state, std::optional<std::string>("ESTABLISHED"));
  EXPECT_EQ(flow->orig, (FlowTuple{{192, 168, 1, 12}, {198, 51, 100, 9}, 40000, 80}));
  EXPECT_EQ(flow->repl, (FlowTuple{{198, 51, 100, 9}, {203, 0, 113, 5}, 80, 40000}));
  EXPECT_EQ(flow->orig_packets, 12u);
  EXPECT_EQ(flow->orig_bytes, 900u);
  EXPECT_EQ(flow->repl_packets, 10u);
  EXPECT_EQ(flow->repl_bytes, 8000u);
  EXPECT_EQ(flow->flags, (std::vector<std::string>{"[UNREPLIED]", "[ASSURED]"}));
}

TEST(ConntrackFlow, LinesThatYieldNoFlowOrPartOfOne) {
  struct Row {
    const char* name;
    std::string line;
    bool yields;
    std::uint64_t repl_bytes;
    std::optional<std::string> state;
  };
  // A flow needs IPv4 addresses and all four ports in each tuple, so icmp and IPv6 yield none. A
  // port of 65536 also drops the whole flow. Counters are different: an unreadable or overflowing
  // value is skipped, and a later valid `bytes=` in the same tuple replaces an earlier one (5 then
  // 6 gives 6).
  const std::vector<Row> rows = {
      {"no reply tuple", "tcp 6 100 ESTABLISHED src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2", false,
       0, std::nullopt},
      {"one dport missing",
       "tcp 6 100 ESTABLISHED src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 src=10.0.0.3 "
       "dst=10.0.0.2 sport=2",
       false, 0, std::nullopt},
      {"ipv6 entry",
       "tcp 6 100 ESTABLISHED src=fe80::1 dst=fe80::2 sport=1 dport=2 src=fe80::2 dst=fe80::1 "
       "sport=2 dport=1",
       false, 0, std::nullopt},
      {"icmp",
       "icmp 1 29 src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 src=10.0.0.3 dst=10.0.0.2 "
       "sport=2 dport=1",
       false, 0, std::nullopt},
      {"port out of range is passed over",
       "udp 17 29 src=10.0.0.2 dst=10.0.0.3 sport=65536 dport=2 src=10.0.0.3 dst=10.0.0.2 "
       "sport=2 dport=1",
       false, 0, std::nullopt},
      {"udp has no state even with a plain token",
       "udp 17 29 ASSURED src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 src=10.0.0.3 dst=10.0.0.2 "
       "sport=2 dport=1",
       true, 0, std::nullopt},
      {"tcp without state",
       "tcp 6 100 src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 src=10.0.0.3 dst=10.0.0.2 sport=2 "
       "dport=1",
       true, 0, std::nullopt},
      {"one bytes value gives no reply counters",
       "tcp 6 100 CLOSE src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 bytes=7 src=10.0.0.3 "
       "dst=10.0.0.2 sport=2 dport=1 bytes=x",
       true, 0, "CLOSE"},
      {"overflowing counter is passed over",
       "tcp 6 100 CLOSE src=10.0.0.2 dst=10.0.0.3 sport=1 dport=2 bytes=18446744073709551616 "
       "src=10.0.0.3 dst=10.0.0.2 sport=2 dport=1 bytes=5 bytes=6",
       true, 6, "CLOSE"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto flow = flow_of(row.line);
    ASSERT_EQ(flow.has_value(), row.yields);
    if (!flow) continue;
    EXPECT_EQ(flow->repl_bytes, row.repl_bytes);
    EXPECT_EQ(flow->state, row.state);
  }
}

// Any of page, page_size or limit makes the query paged. A page below 1 or not a number becomes 1,
// while "+3" reads as 3. page_size is clamped to 1..1000, and an empty, overflowing or invalid
// value falls back to 200. limit is used only when no page_size key is given, even one whose value
// is invalid.
TEST(FlowQuery, ParametersAndTheirFallbacks) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> params;
    bool paged;
    std::uint64_t page;
    std::uint64_t page_size;
  };
  const std::vector<Row> rows = {
      {"none", {}, false, 1, 200},
      {"page alone pages", {{"page", "1"}}, true, 1, 200},
      {"page 0", {{"page", "0"}}, true, 1, 200},
      {"page invalid", {{"page", "abc"}}, true, 1, 200},
      {"page with plus", {{"page", "+3"}}, true, 3, 200},
      {"page negative", {{"page", "-2"}}, true, 1, 200},
      {"page_size 0", {{"page_size", "0"}}, true, 1, 1},
      {"page_size over the cap", {{"page_size", "5000"}}, true, 1, 1000},
      {"page_size empty", {{"page_size", ""}}, true, 1, 200},
      {"page_size overflowing", {{"page_size", "18446744073709551616"}}, true, 1, 200},
      {"invalid page_size hides limit", {{"page_size", "abc"}, {"limit", "10"}}, true, 1, 200},
      {"limit alone", {{"limit", "10"}}, true, 1, 10},
      {"limit 0", {{"limit", "0"}}, true, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto query = read_flow_query(row.params);
    EXPECT_EQ(query.paged, row.paged);
    EXPECT_EQ(query.page, row.page);
    EXPECT_EQ(query.page_size, row.page_size);
  }
  // The empty string and a leading-zero octet such as "010" are not read as addresses.
  EXPECT_FALSE(read_flow_query({{"ip", ""}}).ip.has_value());
  EXPECT_FALSE(read_flow_query({{"ip", "192.168.1.010"}}).ip.has_value());
  EXPECT_EQ(read_flow_query({{"ip", "192.168.1.10"}}).ip, (Ipv4Address{192, 168, 1, 10}));
}

// The order the listing gives them in, and what each filter keeps.
TEST(ConnectionFlows, FiltersAndSorting) {
  // Seven listing lines, but the icmp line has no ports and the footer is not a flow, so at most
  // six flows come back.
  const std::string listing =
      fl_tcp("ESTABLISHED", "10.0.0.9", "1.1.1.1", 5) +
      fl_tcp("TIME_WAIT", "10.0.0.10", "1.1.1.1", 7) +
      fl_tcp("ESTABLISHED", "10.0.0.10", "1.1.1.1", 10) +
      // Same addresses and port as the next line, another protocol: the listing order holds.
      "udp 17 29 src=10.0.0.10 dst=1.1.1.1 sport=2 dport=53 src=1.1.1.1 dst=10.0.0.10 sport=53 "
      "dport=2 mark=0 use=1\n" +
      fl_tcp("ESTABLISHED", "10.0.0.10", "1.1.1.1", 2) +
      "tcp 6 src=10.0.0.3 dst=1.1.1.1 sport=9 dport=443 src=1.1.1.1 dst=10.0.0.3 sport=443 "
      "dport=9 [OFFLOAD] mark=0 use=2\n"
      "icmp 1 29 src=10.0.0.3 dst=1.1.1.1 type=8 code=0 id=1 src=1.1.1.1 dst=10.0.0.3\n"
      "conntrack v1.4.7 (conntrack-tools): 7 flow entries have been shown.\n";
  struct Row {
    const char* name;
    std::map<std::string, std::string> params;
    std::vector<std::string> shown;  // "protocol src:sport" in reply order
  };
  const std::vector<Row> rows = {
      {"all, text order of sources, then port as number",
       {},
       {"udp 10.0.0.10:2", "tcp 10.0.0.10:2", "tcp 10.0.0.10:7", "tcp 10.0.0.10:10",
        "tcp 10.0.0.3:9", "tcp 10.0.0.9:5"}},
      {"ip", {{"ip", "10.0.0.3"}}, {"tcp 10.0.0.3:9"}},
      {"ip that is not an address filters nothing",
       {{"ip", "10.0.0"}},
       {"udp 10.0.0.10:2", "tcp 10.0.0.10:2", "tcp 10.0.0.10:7", "tcp 10.0.0.10:10",
        "tcp 10.0.0.3:9", "tcp 10.0.0.9:5"}},
      {"protocol in upper case", {{"protocol", "UDP"}}, {"udp 10.0.0.10:2"}},
      {"protocol icmp keeps none", {{"protocol", "icmp"}}, {}},
      {"empty protocol keeps none", {{"protocol", ""}}, {}},
      {"state, offloaded included, udp never",
       {{"state", "established"}},
       {"tcp 10.0.0.10:2", "tcp 10.0.0.10:10", "tcp 10.0.0.3:9", "tcp 10.0.0.9:5"}},
      {"state and ip together", {{"state", "Time_Wait"}, {"ip", "10.0.0.10"}}, {"tcp 10.0.0.10:7"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> shown;
    // `read_flow_query` turns the row's parameters into the filters before `list_connection_flows`
    // applies them.
    for (const auto& flow : list_connection_flows(listing, read_flow_query(row.params))) {
      shown.push_back(flow.protocol + " " + flow.orig_src + ":" + std::to_string(flow.orig_sport));
    }
    EXPECT_EQ(shown, row.shown);
  }
}

// A udp flow has no state, so `state` renders as null, and `flags` is an array of the bracketed
// tokens.
TEST(ConnectionFlows, OneFlowAsJson) {
  const auto flows = list_connection_flows(
      "udp 17 29 src=10.0.0.2 dst=10.0.0.1 sport=5353 dport=53 packets=1 bytes=70 [UNREPLIED] "
      "src=10.0.0.1 dst=10.0.0.2 sport=53 dport=5353 packets=0 bytes=0 mark=0 use=1\n",
      FlowQuery{});
  // An unpaged query renders a bare array rather than the paging object.
  EXPECT_EQ(flows_data_json(flows, FlowQuery{}),
            R"([{"protocol":"udp","state":null,)"
            R"("orig":{"src":"10.0.0.2","dst":"10.0.0.1","sport":5353,"dport":53},)"
            R"("repl":{"src":"10.0.0.1","dst":"10.0.0.2","sport":53,"dport":5353},)"
            R"("orig_packets":1,"orig_bytes":70,"repl_packets":0,"repl_bytes":0,)"
            R"("flags":["[UNREPLIED]"]}])");
}

// Five udp flows on ports 1 to 5. With page_size 2 that gives ceil(5 / 2) = 3 pages.
TEST(ConnectionFlows, Paging) {
  std::string listing;
  for (int port = 1; port <= 5; ++port) listing += fl_udp("10.0.0.2", port);
  struct Row {
    const char* name;
    std::map<std::string, std::string> params;
    std::string listing;
    std::vector<int> ports;
    std::uint64_t total, page, page_size, total_pages;
  };
  // Page 9 clamps to the last page, 3, which holds only port 5. An empty table still reports page
  // 1 of 1, whatever page is asked for.
  const std::vector<Row> rows = {
      {"first page", {{"page_size", "2"}}, listing, {1, 2}, 5, 1, 2, 3},
      {"last, partial page", {{"page", "3"}, {"page_size", "2"}}, listing, {5}, 5, 3, 2, 3},
      {"past the end gives the last page",
       {{"page", "9"}, {"limit", "2"}},
       listing,
       {5},
       5,
       3,
       2,
       3},
      {"one page holds all", {{"page", "1"}}, listing, {1, 2, 3, 4, 5}, 5, 1, 200, 1},
      {"empty table", {{"page", "4"}}, "", {}, 0, 1, 200, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto query = read_flow_query(row.params);
    const auto data =
        FlowJson::parse(flows_data_json(list_connection_flows(row.listing, query), query));
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items()) keys.push_back(key);
    // The paging object's keys must appear in exactly this order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"items", "total", "page", "page_size", "total_pages"}));
    std::vector<int> ports;
    for (const auto& item : data["items"]) ports.push_back(item["orig"]["sport"].get<int>());
    EXPECT_EQ(ports, row.ports);
    EXPECT_EQ(data["total"], row.total);
    EXPECT_EQ(data["page"], row.page);
    EXPECT_EQ(data["page_size"], row.page_size);
    EXPECT_EQ(data["total_pages"], row.total_pages);
  }
}

// A failed listing gives 500, with the tool's error after "Failed to get connection flows: ". An
// empty listing is still a success, with an empty data array.
TEST(ConnectionFlows, FailedListingIs500WithTheReason) {
  const HttpRequest request{"GET", "/api/connection/flows", {}, std::nullopt};
  const auto reply = handle_connection_flows(
      request, [] { return Result<std::string>(fail("Failed to execute conntrack -L: boom\n")); });
  EXPECT_EQ(reply.status_code, 500);
  EXPECT_EQ(FlowJson::parse(reply.body)["message"],
            "Failed to get connection flows: Failed to execute conntrack -L: boom\n");

  // Without paging parameters, `data` is the bare array rather than the paging object.
  const auto ok = handle_connection_flows(request, [] { return Result<std::string>(""); });
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"status":"success","data":[],"message":null})");
}

}  // namespace
}  // namespace mp

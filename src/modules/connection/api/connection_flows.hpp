#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/connection/api/flow_query.hpp"
#include "modules/connection/conntrack_flow.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// One flow of the reply, its addresses as text (the sort compares them as text).
struct ConnectionFlow {
  std::string protocol;
  std::optional<std::string> state;
  std::string orig_src, orig_dst;
  std::uint16_t orig_sport = 0, orig_dport = 0;
  std::string repl_src, repl_dst;
  std::uint16_t repl_sport = 0, repl_dport = 0;
  std::uint64_t orig_packets = 0, orig_bytes = 0, repl_packets = 0, repl_bytes = 0;
  std::vector<std::string> flags;
};

// The flow as the reply shows it when it passes every filter the query gives: the orig source
// equal to "ip", the protocol and the state (a flow without one never passes) equal to
// "protocol" and "state" without regard to ASCII case.
std::optional<ConnectionFlow> filter_connection_flow(const ParsedConnectionFlow& flow,
                                                     const FlowQuery& query);

// The listing's TCP and UDP flows that pass the query, sorted stably by orig source text, orig
// destination text (byte order: 10.0.0.10 before 10.0.0.9), then orig source port.
std::vector<ConnectionFlow> list_connection_flows(std::string_view listing, const FlowQuery& query);

// The reply's "data": the whole list as an array, or, paged, {"items","total","page",
// "page_size","total_pages"} with the page lowered to the last one.
std::string flows_data_json(const std::vector<ConnectionFlow>& flows, const FlowQuery& query);

// GET /api/connection/flows: lists the table afresh (through `list`) on every request.
// A failed listing is logged and answered 500 "Failed to get connection flows: {}".
HttpResponse handle_connection_flows(const HttpRequest& request,
                                     const std::function<Result<std::string>()>& list);

// The flows reply from a listing that has run (or failed): what handle_connection_flows
// answers after its own run.
HttpResponse connection_flows_response(const Result<std::string>& listing, const FlowQuery& query);

}  // namespace mp

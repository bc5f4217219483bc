/*
 * Turns a conntrack text listing into the flows reply. Each line is tokenized and parsed, and
 * lines that fail either step are skipped. The remaining flows are filtered by the query, turned
 * into ConnectionFlow with their addresses as text, and stably sorted. The JSON is assembled by
 * hand, with append_json_string escaping the strings, as one array or as a page with its counts,
 * inside the success envelope. A failed listing becomes a logged 500 instead.
 */
#include "modules/connection/api/connection_flows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/text.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Folding covers ASCII letters only; any other byte, UTF-8 bytes included, must match exactly.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first because three-iterator std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

void append_tuple(std::string& out, const std::string& src, const std::string& dst,
                  std::uint16_t sport, std::uint16_t dport) {
  out += R"({"src":)";
  append_json_string(out, src);
  out += R"(,"dst":)";
  append_json_string(out, dst);
  // In the format string, "}}" emits a single '}', which closes the tuple object.
  fmt::format_to(std::back_inserter(out), R"(,"sport":{},"dport":{}}})", sport, dport);
}

void append_flow(std::string& out, const ConnectionFlow& flow) {
  out += R"({"protocol":)";
  append_json_string(out, flow.protocol);
  out += R"(,"state":)";
  // A flow without a state writes JSON null, not an empty string.
  if (flow.state) {
    append_json_string(out, *flow.state);
  } else {
    out += "null";
  }
  out += R"(,"orig":)";
  append_tuple(out, flow.orig_src, flow.orig_dst, flow.orig_sport, flow.orig_dport);
  out += R"(,"repl":)";
  append_tuple(out, flow.repl_src, flow.repl_dst, flow.repl_sport, flow.repl_dport);
  // The format string ends by opening the "flags" array, which the loop below fills and the final
  // "]}" closes along with the flow object.
  fmt::format_to(
      std::back_inserter(out),
      R"(,"orig_packets":{},"orig_bytes":{},"repl_packets":{},"repl_bytes":{},"flags":[)",
      flow.orig_packets, flow.orig_bytes, flow.repl_packets, flow.repl_bytes);
  for (std::size_t i = 0; i < flow.flags.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, flow.flags[i]);
  }
  out += "]}";
}

// Taking pointers lets a page slice be written without copying; begin equal to end writes "[]".
void append_flow_array(std::string& out, const ConnectionFlow* begin, const ConnectionFlow* end) {
  out += '[';
  for (const auto* flow = begin; flow != end; ++flow) {
    if (flow != begin) out += ',';
    append_flow(out, *flow);
  }
  out += ']';
}

}  // namespace

std::optional<ConnectionFlow> filter_connection_flow(const ParsedConnectionFlow& flow,
                                                     const FlowQuery& query) {
  // The filters run before any address is formatted, so a rejected flow costs no text work. The ip
  // filter compares the parsed orig source, not its text.
  if (query.ip && flow.orig.src != *query.ip) return std::nullopt;
  if (query.protocol && !equal_ignoring_ascii_case(flow.protocol, *query.protocol)) {
    return std::nullopt;
  }
  if (query.state && (!flow.state || !equal_ignoring_ascii_case(*flow.state, *query.state))) {
    return std::nullopt;
  }
  ConnectionFlow shown;
  shown.protocol = flow.protocol;
  shown.state = flow.state;
  shown.orig_src = format_ipv4(flow.orig.src);
  shown.orig_dst = format_ipv4(flow.orig.dst);
  shown.orig_sport = flow.orig.sport;
  shown.orig_dport = flow.orig.dport;
  shown.repl_src = format_ipv4(flow.repl.src);
  shown.repl_dst = format_ipv4(flow.repl.dst);
  shown.repl_sport = flow.repl.sport;
  shown.repl_dport = flow.repl.dport;
  shown.orig_packets = flow.orig_packets;
  shown.orig_bytes = flow.orig_bytes;
  shown.repl_packets = flow.repl_packets;
  shown.repl_bytes = flow.repl_bytes;
  shown.flags = flow.flags;
  return shown;
}

std::vector<ConnectionFlow> list_connection_flows(std::string_view listing,
                                                  const FlowQuery& query) {
  std::vector<ConnectionFlow> flows;
  for (const auto line : split_lines(listing)) {
    const auto tokens = conntrack_line_tokens(line);
    if (!tokens) continue;
    const auto parsed = parse_conntrack_flow(*tokens);
    // Lines that fail to tokenize or parse are dropped without any error, so a listing with none
    // readable yields an empty list.
    if (!parsed) continue;
    if (auto flow = filter_connection_flow(*parsed, query)) flows.push_back(std::move(*flow));
  }
  std::stable_sort(flows.begin(), flows.end(),
                   [](const ConnectionFlow& a, const ConnectionFlow& b) {
                     // Ties on all three keys keep the listing's order, since the sort is stable.
                     if (a.orig_src != b.orig_src) return a.orig_src < b.orig_src;
                     if (a.orig_dst != b.orig_dst) return a.orig_dst < b.orig_dst;
                     return a.orig_sport < b.orig_sport;
                   });
  return flows;
}

std::string flows_data_json(const std::vector<ConnectionFlow>& flows, const FlowQuery& query) {
  std::string out;
  const ConnectionFlow* first = flows.data();
  if (!query.paged) {
    append_flow_array(out, first, first + flows.size());
    return out;
  }
  const std::uint64_t total = flows.size();
  const std::uint64_t page_size = query.page_size;
  // This is ceiling division, and an empty list still counts one page. For example, 25 flows with
  // page_size 10 give 3 pages.
  const std::uint64_t total_pages = total == 0 ? 1 : (total + page_size - 1) / page_size;
  // A page past the end is lowered: page 7 of 3 becomes page 3.
  const std::uint64_t page = std::min(query.page, total_pages);
  // For page 3 of 25 flows with page_size 10, begin is min(25, 20) = 20 and end is min(25, 30) =
  // 25, giving five items. For an empty list, page 1 gives begin 0 and end 0, so "items" is [].
  const std::uint64_t begin = std::min(total, (page - 1) * page_size);
  const std::uint64_t end = std::min(total, page * page_size);
  out += R"({"items":)";
  append_flow_array(out, first + begin, first + end);
  fmt::format_to(std::back_inserter(out),
                 R"(,"total":{},"page":{},"page_size":{},"total_pages":{}}})", total, page,
                 page_size, total_pages);
  return out;
}

HttpResponse handle_connection_flows(const HttpRequest& request,
                                     const std::function<Result<std::string>()>& list) {
  const FlowQuery query = read_flow_query(request.query_params);
  // list() runs on the calling thread for every request; nothing is cached between calls.
  return connection_flows_response(list(), query);
}

HttpResponse connection_flows_response(const Result<std::string>& listing, const FlowQuery& query) {
  // The same message is both logged and returned as the reply's error text.
  if (!listing) {
    const auto message =
        fmt::format("Failed to get connection flows: {}", format_error_inline(listing.error()));
    logging::get(logging::kApiConnection)->error("{}", message);
    return error_response(500, message);
  }
  const auto flows = list_connection_flows(*listing, query);
  // The envelope is written by hand around the data text already built, so that text is spliced in
  // as it is rather than parsed again as JSON.
  std::string body = R"({"status":"success","data":)";
  body += flows_data_json(flows, query);
  body += R"(,"message":null})";
  return json_response(std::move(body));
}

}  // namespace mp

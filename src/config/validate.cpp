/*
 * Turns the parsed command line into the typed Config. validate_options runs the checks one after
 * another and returns the first failure's message, so a command line with several faults reports
 * only the earliest. The interface, port, tc and log level checks run on every start, while the
 * traffic and DNS checks run only for a module that is enabled. The subnet list is split once. Its
 * parsed pieces go into the Config whether or not traffic is on, and with traffic on any piece
 * that fails to parse refuses start-up.
 */
#include "config/validate.hpp"

#include <fmt/format.h>

#include "utils/keyword.hpp"
#include "utils/local_subnet.hpp"

namespace mp {
namespace {

Result<void> validate_tc(const CommonArgs& common, TcOrder order, TcBackend backend) {
  // Either id alone counts, and an id of 0 still counts as given, since only an empty optional is
  // false.
  const bool has_anchor = common.tcx_anchor_ingress_id || common.tcx_anchor_egress_id;
  // The netlink priority is refused only against an explicit tcx backend; with auto it passes
  // here.
  if (backend == TcBackend::kTcx && common.netlink_priority) {
    return fail("--netlink-priority cannot be used with --tc-backend=tcx");
  }
  if (!is_anchored(order) && has_anchor) {
    return fail(
        "--tcx-anchor-ingress-id and --tcx-anchor-egress-id can only be used when --tc-order is "
        "before/after");
  }
  // This is the reverse of the rule above: an anchored order, which the messages name as
  // before/after, needs at least one anchor id.
  if (is_anchored(order) && !has_anchor) {
    return fail(
        "anchor program id is required when --tc-order is before/after; use "
        "--tcx-anchor-ingress-id/--tcx-anchor-egress-id");
  }
  // Only reached with an anchor present, and the auto backend passes. Example: --tc-order=before
  // --tcx-anchor-ingress-id=5 --tc-backend=netlink clears the three checks above and fails here.
  if (is_anchored(order) && backend == TcBackend::kNetlink) {
    return fail("--tc-order=before/after is only supported with tcx backend");
  }
  return {};
}

Result<void> validate_traffic(const TrafficArgs& traffic,
                              const std::vector<SubnetListPiece>& subnets) {
  if (traffic.traffic_realtime_window == 0) {
    return fail("traffic_realtime_window must be greater than 0");
  }
  if (traffic.traffic_flush_interval == 0) {
    return fail("traffic_flush_interval must be greater than 0");
  }
  // The first piece that failed to parse ends the check, and its text and the parse error's
  // message are reported.
  for (const auto& piece : subnets) {
    if (!piece.subnet) {
      return fail(
          fmt::format("Invalid subnet CIDR '{}': {}", piece.text, piece.subnet.error().message()));
    }
  }
  // The interval is checked only when flushing is on, so a zero interval with flushing off is
  // accepted.
  if (traffic.traffic_neighbor_flush_enable && traffic.traffic_neighbor_flush_interval == 0) {
    return fail(
        "traffic_neighbor_flush_interval must be greater than 0 when "
        "traffic_neighbor_flush_enable is true");
  }
  return {};
}

// A zero period would make the flush timer spin.
Result<void> validate_dns(const DnsArgs& dns) {
  if (dns.dns_enable_storage && dns.dns_flush_interval == 0) {
    return fail("dns_flush_interval must be greater than 0 when dns_enable_storage is true");
  }
  return {};
}

// Without the traffic module a piece that does not parse is not an error; like every user of
// the list, the daemon then skips it.
std::vector<ListedSubnet> parsed_subnets(const std::vector<SubnetListPiece>& pieces) {
  std::vector<ListedSubnet> listed;
  // The list keeps its order, and pieces that failed drop out silently.
  for (const auto& piece : pieces) {
    if (piece.subnet) listed.push_back(ListedSubnet{piece.text, *piece.subnet});
  }
  return listed;
}

Config typed_config(const Options& options, const InterfaceIpv4& interface, TcOrder order,
                    TcBackend backend, spdlog::level::level_enum level,
                    std::vector<ListedSubnet> subnets) {
  const auto& common = options.common;
  const auto& traffic = options.traffic;
  Config config;
  // Fields are copied across as they are; only order, backend, level and subnets arrive already
  // parsed.
  config.common = CommonConfig{.iface = common.iface,
                               .port = common.port,
                               .data_dir = common.data_dir,
                               .log_level = level,
                               .tc = TcSettings{.order = order,
                                                .backend = backend,
                                                .netlink_priority = common.netlink_priority,
                                                .anchor_ingress_id = common.tcx_anchor_ingress_id,
                                                .anchor_egress_id = common.tcx_anchor_egress_id}};
  config.traffic =
      TrafficConfig{.enable_traffic = traffic.enable_traffic,
                    .traffic_realtime_window = traffic.traffic_realtime_window,
                    .traffic_flush_interval = traffic.traffic_flush_interval,
                    .traffic_enable_storage = traffic.traffic_enable_storage,
                    .traffic_export_url = traffic.traffic_export_url,
                    .traffic_event_url = traffic.traffic_event_url,
                    .traffic_additional_subnets = std::move(subnets),
                    .traffic_exclude_iface_device = traffic.traffic_exclude_iface_device,
                    .traffic_neighbor_flush_enable = traffic.traffic_neighbor_flush_enable,
                    .traffic_neighbor_flush_interval = traffic.traffic_neighbor_flush_interval};
  // DNS and connection settings need no conversion, because Config holds the same types the parser
  // filled.
  config.dns = options.dns;
  config.connection = options.connection;
  config.interface = interface;
  return config;
}

}  // namespace

// Any spdlog level outside these five, such as critical or off, is refused; "warn" and "error" map
// to spdlog's warn and err.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  const auto folded = fold_keyword(text);
  if (folded == "trace") return spdlog::level::trace;
  if (folded == "debug") return spdlog::level::debug;
  if (folded == "info") return spdlog::level::info;
  if (folded == "warn") return spdlog::level::warn;
  if (folded == "error") return spdlog::level::err;
  return std::nullopt;
}

Result<Config> validate_options(const Options& options, std::optional<InterfaceIpv4> interface) {
  const auto& common = options.common;
  // A missing interface is reported before any other option is looked at.
  if (!interface) {
    return fail(fmt::format("Network interface '{}' does not exist", common.iface));
  }
  if (common.port == 0) return fail("Port number cannot be 0");
  const auto order = parse_tc_order(common.tc_order);
  if (!order) {
    return fail(fmt::format("Invalid tc-order: {}. Valid: first, default, last, before, after",
                            common.tc_order));
  }
  const auto backend = parse_tc_backend(common.tc_backend);
  if (!backend) {
    return fail(
        fmt::format("Invalid tc-backend: {}. Valid: auto, tcx, netlink", common.tc_backend));
  }
  if (auto tc = validate_tc(common, *order, *backend); !tc) return std::unexpected(tc.error());
  // The list is split even with traffic off, so the Config still carries the pieces that parse.
  const auto subnets = split_subnet_list(options.traffic.traffic_additional_subnets);
  if (options.traffic.enable_traffic) {
    if (auto traffic = validate_traffic(options.traffic, subnets); !traffic) {
      return std::unexpected(traffic.error());
    }
  }
  if (options.dns.enable_dns) {
    if (auto dns = validate_dns(options.dns); !dns) return std::unexpected(dns.error());
  }
  // The log level is checked last, so a bad level is reported only when every other check has
  // passed.
  const auto level = parse_log_level(common.log_level);
  if (!level) {
    return fail(fmt::format("Invalid log level: {}. Valid values: trace, debug, info, warn, error",
                            common.log_level));
  }
  return typed_config(options, *interface, *order, *backend, *level, parsed_subnets(subnets));
}

}  // namespace mp

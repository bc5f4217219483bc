#include "config/validate.hpp"

#include <fmt/format.h>

#include "utils/keyword.hpp"
#include "utils/local_subnet.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

Result<void> validate_tc(const CommonArgs& common, TcOrder order, TcBackend backend) {
  const bool has_anchor = common.tcx_anchor_ingress_id || common.tcx_anchor_egress_id;
  if (backend == TcBackend::kTcx && common.netlink_priority) {
    return fail("--netlink-priority cannot be used with --tc-backend=tcx");
  }
  if (!is_anchored(order) && has_anchor) {
    return fail(
        "--tcx-anchor-ingress-id and --tcx-anchor-egress-id can only be used when --tc-order is "
        "before/after");
  }
  if (is_anchored(order) && !has_anchor) {
    return fail(
        "anchor program id is required when --tc-order is before/after; use "
        "--tcx-anchor-ingress-id/--tcx-anchor-egress-id");
  }
  if (is_anchored(order) && backend == TcBackend::kNetlink) {
    return fail("--tc-order=before/after is only supported with tcx backend");
  }
  return {};
}

Result<void> validate_traffic(const TrafficArgs& traffic) {
  if (traffic.traffic_realtime_window == 0) {
    return fail("traffic_realtime_window must be greater than 0");
  }
  if (traffic.traffic_flush_interval == 0) {
    return fail("traffic_flush_interval must be greater than 0");
  }
  for (const auto raw : split(trim(traffic.traffic_additional_subnets), ',')) {
    const auto piece = trim(raw);
    if (piece.empty()) continue;
    if (auto subnet = parse_ipv4_cidr(piece); !subnet) {
      return fail(fmt::format("Invalid subnet CIDR '{}': {}", piece, subnet.error().message()));
    }
  }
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

}  // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  const auto folded = fold_keyword(text);
  if (folded == "trace") return spdlog::level::trace;
  if (folded == "debug") return spdlog::level::debug;
  if (folded == "info") return spdlog::level::info;
  if (folded == "warn") return spdlog::level::warn;
  if (folded == "error") return spdlog::level::err;
  return std::nullopt;
}

Result<ValidatedSettings> validate_options(const Options& options,
                                           std::optional<InterfaceIpv4> interface) {
  const auto& common = options.common;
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
  if (options.traffic.enable_traffic) {
    if (auto traffic = validate_traffic(options.traffic); !traffic) {
      return std::unexpected(traffic.error());
    }
  }
  if (options.dns.enable_dns) {
    if (auto dns = validate_dns(options.dns); !dns) return std::unexpected(dns.error());
  }
  const auto level = parse_log_level(common.log_level);
  if (!level) {
    return fail(fmt::format("Invalid log level: {}. Valid values: trace, debug, info, warn, error",
                            common.log_level));
  }
  return ValidatedSettings{*interface, *order, *backend, *level};
}

}  // namespace mp

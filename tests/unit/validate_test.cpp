/*
 * Tests validate_options, which takes the raw Options plus the interface's IPv4 address (nullopt
 * when the interface has none) and returns either the parsed settings or the first error it meets.
 * A table of rows each changes a default Options built by base_options and compares the error
 * message, or an empty string on success. Rows that break two rules at once pin down which check
 * runs first. The other two tests read the parsed tc order, backend, anchors, log level and
 * additional subnet list back from a successful result.
 */
#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace mp {
namespace {

// Only the interface name is set and every other field keeps its default; the "defaults pass" row
// shows those defaults validate.
Options base_options() {
  Options options;
  options.common.iface = "br-lan";
  return options;
}

// Passed as the interface's IPv4 so the interface check passes in most rows; one row passes
// nullopt instead.
const InterfaceIpv4 kBrLan{{192, 168, 1, 1}, {255, 255, 255, 0}};

TEST(ValidateOptions, StopsAtTheFirstFailingCheck) {
  struct Row {
    const char* name;
    std::function<void(Options&)> change;
    std::optional<InterfaceIpv4> interface = kBrLan;
    std::string expected_error;  // empty: passes
  };
  // Order matters here: the nullopt row also sets port zero yet expects the interface error, and
  // the last row sets a bad log level and a bad backend yet expects the backend error.
  const Row rows[] = {
      {"defaults pass", [](Options&) {}, kBrLan, ""},
      {"interface without IPv4 fails before everything", [](Options& o) { o.common.port = 0; },
       std::nullopt, "Network interface 'br-lan' does not exist"},
      {"port zero", [](Options& o) { o.common.port = 0; }, kBrLan, "Port number cannot be 0"},
      {"tc order not folded in the message", [](Options& o) { o.common.tc_order = "Middle"; },
       kBrLan, "Invalid tc-order: Middle. Valid: first, default, last, before, after"},
      {"tc backend", [](Options& o) { o.common.tc_backend = "XDP"; }, kBrLan,
       "Invalid tc-backend: XDP. Valid: auto, tcx, netlink"},
      {"tcx with a netlink priority of 0",
       [](Options& o) {
         // A netlink priority counts as set even when it is 0: with tcx it is refused, while under
         // the default backend the same 0 passes.
         o.common.tc_backend = "tcx";
         o.common.netlink_priority = 0;
       },
       kBrLan, "--netlink-priority cannot be used with --tc-backend=tcx"},
      {"auto with a netlink priority passes", [](Options& o) { o.common.netlink_priority = 0; },
       kBrLan, ""},
      {"positional order with an anchor, modules off",
       [](Options& o) {
         // Anchor ids are accepted only with before/after, so a positional order such as first
         // plus an ingress anchor fails.
         o.common.tc_order = "first";
         o.common.tcx_anchor_ingress_id = 5;
       },
       kBrLan,
       "--tcx-anchor-ingress-id and --tcx-anchor-egress-id can only be used when --tc-order is "
       "before/after"},
      {"anchored order without anchors", [](Options& o) { o.common.tc_order = "after"; }, kBrLan,
       "anchor program id is required when --tc-order is before/after; use "
       "--tcx-anchor-ingress-id/--tcx-anchor-egress-id"},
      {"BEFORE with only an egress anchor passes",
       [](Options& o) {
         // Order, backend and log level names match regardless of case (BEFORE, NetLink, TCX,
         // After, Debug), while error messages echo the text as written, as the Middle and Verbose
         // rows show; one anchor in either direction is enough.
         o.common.tc_order = "BEFORE";
         o.common.tcx_anchor_egress_id = 9;
       },
       kBrLan, ""},
      {"anchored order with netlink",
       [](Options& o) {
         o.common.tc_order = "BEFORE";
         o.common.tcx_anchor_egress_id = 9;
         o.common.tc_backend = "NetLink";
       },
       kBrLan, "--tc-order=before/after is only supported with tcx backend"},
      {"realtime window zero without traffic passes",
       [](Options& o) { o.traffic.traffic_realtime_window = 0; }, kBrLan, ""},
      {"realtime window zero",
       [](Options& o) {
         // The interval and subnet checks apply only with traffic on; the same zero window without
         // enable_traffic passes.
         o.traffic.enable_traffic = true;
         o.traffic.traffic_realtime_window = 0;
       },
       kBrLan, "traffic_realtime_window must be greater than 0"},
      {"flush interval zero",
       [](Options& o) {
         o.traffic.enable_traffic = true;
         o.traffic.traffic_flush_interval = 0;
       },
       kBrLan, "traffic_flush_interval must be greater than 0"},
      {"subnets with blanks and an empty piece pass",
       [](Options& o) {
         o.traffic.enable_traffic = true;
         o.traffic.traffic_additional_subnets = " 10.0.0.0/8 , ,192.168.2.0/24";
       },
       kBrLan, ""},
      {"bad subnet named with its parse error",
       [](Options& o) {
         o.traffic.enable_traffic = true;
         // The error names the trimmed piece, and checking stops at the first invalid one, so the
         // later "bad" piece is never reported.
         o.traffic.traffic_additional_subnets = "192.168.2.0/24, 10.0.0.0/33 ,bad";
       },
       kBrLan, "Invalid subnet CIDR '10.0.0.0/33': Prefix length must be between 0 and 32"},
      {"bad subnet ignored without traffic",
       [](Options& o) { o.traffic.traffic_additional_subnets = "bad"; }, kBrLan, ""},
      {"neighbour flush interval zero",
       [](Options& o) {
         o.traffic.enable_traffic = true;
         o.traffic.traffic_neighbor_flush_enable = true;
         // The neighbour interval is checked only with flushing on, just as the dns interval below
         // is checked only with storage on.
         o.traffic.traffic_neighbor_flush_interval = 0;
       },
       kBrLan,
       "traffic_neighbor_flush_interval must be greater than 0 when "
       "traffic_neighbor_flush_enable is true"},
      {"neighbour flush interval zero while flushing is off",
       [](Options& o) {
         o.traffic.enable_traffic = true;
         o.traffic.traffic_neighbor_flush_interval = 0;
       },
       kBrLan, ""},
      {"dns flush interval zero with storage",
       [](Options& o) {
         o.dns.enable_dns = true;
         o.dns.dns_enable_storage = true;
         o.dns.dns_flush_interval = 0;
       },
       kBrLan, "dns_flush_interval must be greater than 0 when dns_enable_storage is true"},
      {"dns flush interval zero without storage",
       [](Options& o) {
         o.dns.enable_dns = true;
         o.dns.dns_flush_interval = 0;
       },
       kBrLan, ""},
      {"log level not folded in the message", [](Options& o) { o.common.log_level = "Verbose"; },
       kBrLan, "Invalid log level: Verbose. Valid values: trace, debug, info, warn, error"},
      {"tc checks come before the log level",
       [](Options& o) {
         o.common.log_level = "verbose";
         o.common.tc_backend = "x";
       },
       kBrLan, "Invalid tc-backend: x. Valid: auto, tcx, netlink"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = base_options();
    row.change(options);
    const auto result = validate_options(options, row.interface);
    // An empty expected error means the result must hold a value; otherwise its message must match
    // exactly.
    EXPECT_EQ(result ? std::string() : result.error().message(), row.expected_error);
  }
}

TEST(ValidateOptions, ReturnsTheParsedSettings) {
  auto options = base_options();
  options.common.tc_order = "After";
  options.common.tc_backend = "TCX";
  options.common.tcx_anchor_ingress_id = 3;
  options.common.log_level = "Debug";
  // Mixed-case inputs come back as enum values, and the egress anchor and netlink priority, never
  // set, stay nullopt instead of taking a default.
  const auto settings = validate_options(options, kBrLan);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->interface, kBrLan);
  EXPECT_EQ(settings->common.tc.order, TcOrder::kAfter);
  EXPECT_EQ(settings->common.tc.backend, TcBackend::kTcx);
  EXPECT_EQ(settings->common.tc.anchor_ingress_id, 3u);
  EXPECT_EQ(settings->common.tc.anchor_egress_id, std::nullopt);
  EXPECT_EQ(settings->common.tc.netlink_priority, std::nullopt);
  EXPECT_EQ(settings->common.log_level, spdlog::level::debug);
}

// The list is parsed once here; what the daemon later reads is the parsed pieces.
TEST(ValidateOptions, ParsesTheAdditionalSubnetsOnce) {
  struct Row {
    const char* name;
    bool traffic;
    std::string list;
    std::vector<std::string> texts;  // the pieces kept, as written
  };
  const Row rows[] = {
      {"trimmed pieces, empty ones left out",
       true,
       " 10.0.0.7/8, ,192.168.5.0/24 ",
       {"10.0.0.7/8", "192.168.5.0/24"}},
      {"without traffic a bad piece is skipped", false, "bad,10.0.0.0/8", {"10.0.0.0/8"}},
      {"none", true, "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = base_options();
    // With traffic off a bad piece is dropped rather than failing, yet the valid pieces are still
    // kept.
    options.traffic.enable_traffic = row.traffic;
    options.traffic.traffic_additional_subnets = row.list;
    const auto config = validate_options(options, kBrLan);
    ASSERT_TRUE(config) << config.error().message();
    std::vector<std::string> texts;
    for (const auto& listed : config->traffic.traffic_additional_subnets) {
      texts.push_back(listed.text);
      EXPECT_EQ(listed.subnet, *parse_ipv4_cidr(listed.text));
    }
    EXPECT_EQ(texts, row.texts);
  }
}

}  // namespace
}  // namespace mp

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mp {

// Defaults shared by the command line and the validated configuration.
inline constexpr std::uint16_t kDefaultPort = 8765;
inline constexpr const char* kDefaultDataDir = "/usr/share/marrowtide-pellmoray";
inline constexpr std::uint32_t kDefaultRealtimeWindow = 600;
inline constexpr std::uint32_t kDefaultFlushInterval = 600;
inline constexpr std::uint32_t kDefaultNeighborFlushInterval = 600;

// The parsed command line, texts exactly as given: validation (config/validate.hpp) turns it
// into the Config the daemon reads. Fields keep the order of the options' definition.
struct CommonArgs {
  std::string iface;
  std::uint16_t port = kDefaultPort;
  std::string data_dir = kDefaultDataDir;
  std::string log_level = "info";
  std::string tc_order = "default";
  std::string tc_backend = "auto";
  std::optional<std::uint16_t> netlink_priority;
  std::optional<std::uint32_t> tcx_anchor_ingress_id;
  std::optional<std::uint32_t> tcx_anchor_egress_id;
};

struct TrafficArgs {
  bool enable_traffic = false;
  std::uint32_t traffic_realtime_window = kDefaultRealtimeWindow;
  std::uint32_t traffic_flush_interval = kDefaultFlushInterval;
  bool traffic_enable_storage = false;
  std::string traffic_export_url;
  std::string traffic_event_url;
  std::string traffic_additional_subnets;
  bool traffic_exclude_iface_device = false;
  bool traffic_neighbor_flush_enable = false;
  std::uint32_t traffic_neighbor_flush_interval = kDefaultNeighborFlushInterval;
};

struct DnsArgs {
  bool enable_dns = false;
  std::uint64_t dns_max_records = 10000;
  bool dns_enable_storage = false;
  std::uint64_t dns_flush_interval = 900;
};

struct ConnectionArgs {
  bool enable_connection = false;
};

struct Options {
  CommonArgs common;
  TrafficArgs traffic;
  DnsArgs dns;
  ConnectionArgs connection;
};

inline constexpr const char* kCommandName = "marrowtide-pellmoray";
inline constexpr const char* kAboutText = "Marrowtide network policy execution engine for OpenWrt";
inline constexpr const char* kVersionText = "0.2.0-test20260928";

}  // namespace mp

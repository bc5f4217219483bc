#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "config/options.hpp"
#include "ebpf/tc_settings.hpp"
#include "utils/interface_address.hpp"
#include "utils/local_subnet.hpp"

namespace mp {

// The configuration the daemon reads: the command line after validation, each value in its
// own type, so nothing further down parses an option's text again. Built once at start-up,
// read-only afterwards. Groups and fields keep the order and names of the options.
struct CommonConfig {
  std::string iface;
  std::uint16_t port = kDefaultPort;
  std::string data_dir = kDefaultDataDir;
  spdlog::level::level_enum log_level = spdlog::level::info;
  TcSettings tc;
};

struct TrafficConfig {
  bool enable_traffic = false;
  std::uint32_t traffic_realtime_window = kDefaultRealtimeWindow;
  std::uint32_t traffic_flush_interval = kDefaultFlushInterval;
  bool traffic_enable_storage = false;
  std::string traffic_export_url;
  std::string traffic_event_url;
  // The pieces that parsed; with traffic on, validation refused any that did not.
  std::vector<ListedSubnet> traffic_additional_subnets;
  bool traffic_exclude_iface_device = false;
  bool traffic_neighbor_flush_enable = false;
  std::uint32_t traffic_neighbor_flush_interval = kDefaultNeighborFlushInterval;
};

struct Config {
  CommonConfig common;
  TrafficConfig traffic;
  DnsArgs dns;
  ConnectionArgs connection;
  // --iface's IPv4 address and netmask as found at start-up.
  InterfaceIpv4 interface;
};

}  // namespace mp

#pragma once

#include <optional>

#include <spdlog/common.h>

#include "config/options.hpp"
#include "ebpf/tc_settings.hpp"
#include "utils/error.hpp"
#include "utils/interface_address.hpp"

namespace mp {

// The settings that validation reads out of the option texts.
struct ValidatedSettings {
  InterfaceIpv4 interface;
  TcOrder tc_order = TcOrder::kDefault;
  TcBackend tc_backend = TcBackend::kAuto;
  spdlog::level::level_enum log_level = spdlog::level::info;
};

// "trace" to "error", case-insensitive; none for any other text.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// The start-up checks, in order, stopping at the first failure. `interface` is what
// get_interface_ipv4 found for --iface (none: the interface counts as missing).
Result<ValidatedSettings> validate_options(const Options& options,
                                           std::optional<InterfaceIpv4> interface);

}  // namespace mp

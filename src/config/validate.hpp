#pragma once

#include <optional>

#include <spdlog/common.h>

#include "config/config.hpp"
#include "config/options.hpp"
#include "utils/error.hpp"
#include "utils/interface_address.hpp"

namespace mp {

// "trace" to "error", case-insensitive; none for any other text.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// The start-up checks, in order, stopping at the first failure, and the typed configuration
// when all pass. `interface` is what get_interface_ipv4 found for --iface (none: the interface
// counts as missing).
Result<Config> validate_options(const Options& options, std::optional<InterfaceIpv4> interface);

}  // namespace mp

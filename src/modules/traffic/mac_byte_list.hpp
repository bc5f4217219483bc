#pragma once

#include <string>

#include <fmt/format.h>

#include "utils/mac.hpp"

namespace mp {

// The MAC as its six byte values in decimal, "[170, 187, 204, 221, 238, 255]": the form the
// traffic module's per-device warnings have always printed.
inline std::string mac_byte_list(const MacAddress& mac) {
  return fmt::format("[{}, {}, {}, {}, {}, {}]", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace mp

#pragma once

#include "utils/mac.hpp"

namespace mp::test {

// Two LAN devices that the tests of the settings files (rate limits, schedules, quotas) write
// about; the files' text in those tests spells the same addresses.
inline constexpr MacAddress kPhone{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
inline constexpr MacAddress kLaptop{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

}  // namespace mp::test

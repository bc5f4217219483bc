/*
 * Round-trips every byte value 0 to 255 through format_ipv4 and parse_dotted_ipv4, checking that
 * each octet prints in plain decimal, so 7 gives "7" and not "007".
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "utils/ip_address.hpp"

namespace mp {
namespace {

TEST(Ipv4Text, EveryByteValueInDecimalWithoutPadding) {
  for (unsigned v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    const auto b = static_cast<std::uint8_t>(v);
    EXPECT_EQ(format_ipv4({b, 0, b, 255}), fmt::format("{}.0.{}.255", v, v));
    const auto parsed = parse_dotted_ipv4(format_ipv4({b, b, 10, b}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (Ipv4Address{b, b, 10, b}));
  }
}

}  // namespace
}  // namespace mp

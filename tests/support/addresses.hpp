#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/ip_address.hpp"
#include "utils/local_subnet.hpp"
#include "utils/mac.hpp"

namespace mp::test {

// Addresses a test spells as text. The text is the test's own, so a typo in it is the test's
// fault: it throws, and the test fails saying which text.
MacAddress mac(std::string_view text);
Ipv4Address v4(std::string_view text);
Ipv6Address v6(std::string_view text);

// The pieces of a subnet list that parse, as validation leaves them in the configuration.
std::vector<ListedSubnet> listed_subnets(std::string_view list);

}  // namespace mp::test

#pragma once

#include "support/netns.hpp"

namespace mp::test {

// A test LAN whose device makes IPv4 traffic only: its IPv6 chatter (neighbour discovery, router
// solicitations) would add bytes of its own to the counts a test expects to the byte.
Result<TestNetwork> create_quiet_network();

}  // namespace mp::test

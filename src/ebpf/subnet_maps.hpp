#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "utils/error.hpp"
#include "utils/interface_address.hpp"
#include "utils/interface_info.hpp"
#include "utils/local_subnet.hpp"

namespace mp {

inline constexpr std::uint32_t kSubnetSlots = 16;

// One slot write into a u32-keyed array map; the error is the loader's text.
using Ipv4SlotWriter = std::function<Result<void>(std::uint32_t, const Ipv4SubnetEntry&)>;
using Ipv6SlotWriter = std::function<Result<void>(std::uint32_t, const Ipv6SubnetEntry&)>;

// Clears all 16 IPv4 slots, then writes the interface's address and netmask into slot 0 (not
// masked) and the additional subnets into slots 1 to 15, logging each.
Result<void> configure_ipv4_subnets(const Ipv4SlotWriter& write, const InterfaceInfo& info,
                                    const std::vector<ListedSubnet>& additional_subnets);

// Writes up to 16 prefixes into slots 0.. and clears the rest; stops at the first failed write.
Result<void> configure_ipv6_subnets(const Ipv6SlotWriter& write,
                                    const std::vector<Ipv6Prefix>& prefixes);

// The class of an IPv6 address for the log: {Type, Network}.
struct Ipv6Class {
  std::string_view type;
  std::string_view network;
};
Ipv6Class classify_ipv6(const Ipv6Address& address);

// The address as logged: compressed text, with the middle of a global address hidden.
std::string ipv6_log_text(const Ipv6Address& address);

// True when the prefix list differs from the last applied one (count, order, bytes, length).
bool ipv6_prefixes_changed(const std::vector<Ipv6Prefix>& last, const std::vector<Ipv6Prefix>& now);

}  // namespace mp

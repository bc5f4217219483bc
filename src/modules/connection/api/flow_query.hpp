#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utils/ip_address.hpp"

namespace mp {

// The flows endpoint's query, read before the table is listed. Bad values never fail the
// request: they fall back as the fields say.
struct FlowQuery {
  // "ip": used only when it is a dotted IPv4 address of at most 15 characters.
  std::optional<Ipv4Address> ip;
  // "protocol", "state": compared without regard to ASCII case; an empty value matches none.
  std::optional<std::string> protocol;
  std::optional<std::string> state;
  // Paged only when "page", "page_size" or "limit" is present, whatever its value.
  bool paged = false;
  // "page": 0, empty or invalid give 1.
  std::uint64_t page = 1;
  // "page_size", else "limit" (ignored whenever "page_size" is present): 0 gives 1, above
  // 1000 gives 1000, empty or invalid give 200.
  std::uint64_t page_size = 200;
};

inline constexpr std::uint64_t kDefaultFlowPageSize = 200;
inline constexpr std::uint64_t kMaxFlowPageSize = 1000;

FlowQuery read_flow_query(const std::map<std::string, std::string>& params);

}  // namespace mp

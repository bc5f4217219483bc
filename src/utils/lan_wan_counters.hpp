#pragma once

#include <cstdint>

#include "utils/saturating.hpp"

namespace mp {

// One figure of a device in its four directions: to or from the LAN or the WAN, received or
// sent. Running totals, rates, baselines and hour deltas all use it, so every total follows the
// one rule below.
struct LanWanCounters {
  std::uint64_t lan_rx = 0;
  std::uint64_t lan_tx = 0;
  std::uint64_t wan_rx = 0;
  std::uint64_t wan_tx = 0;

  // LAN + WAN, saturating: a total is never smaller than one of its parts.
  std::uint64_t total_rx() const { return saturating_add(lan_rx, wan_rx); }
  std::uint64_t total_tx() const { return saturating_add(lan_tx, wan_tx); }
  // Received + sent over the WAN, saturating: the figure quotas count.
  std::uint64_t wan_total() const { return saturating_add(wan_rx, wan_tx); }

  bool operator==(const LanWanCounters&) const = default;
};

// Direction by direction, saturating at the u64 maximum.
inline LanWanCounters saturating_add(const LanWanCounters& a, const LanWanCounters& b) {
  return {saturating_add(a.lan_rx, b.lan_rx), saturating_add(a.lan_tx, b.lan_tx),
          saturating_add(a.wan_rx, b.wan_rx), saturating_add(a.wan_tx, b.wan_tx)};
}

// Direction by direction, a - b held at 0.
inline LanWanCounters saturating_sub(const LanWanCounters& a, const LanWanCounters& b) {
  return {saturating_sub(a.lan_rx, b.lan_rx), saturating_sub(a.lan_tx, b.lan_tx),
          saturating_sub(a.wan_rx, b.wan_rx), saturating_sub(a.wan_tx, b.wan_tx)};
}

}  // namespace mp

#pragma once

#include <mutex>
#include <set>

#include "utils/mac.hpp"

namespace mp {

// The claims on the kernel's counter table (WEMB_TRAFFIC) of whoever gives MACs a policy. A MAC
// without an entry in a full table goes uncounted and its quota is judged on a WAN total of 0,
// so its entry must be there before the policy's threshold is written, not a keeper's pass
// later. The traffic module keeps the table and answers the claims; the policy engine makes
// them without knowing that module.
class CounterClaims {
 public:
  virtual ~CounterClaims() = default;

  // Gives each of `macs` an entry, making room in a full table as the table's keeper would,
  // and keeps the keeper from deleting any entry until the returned lock is released: the
  // caller reads the MACs' WAN totals and writes their policies under it, so that no threshold
  // rests on a total whose entry goes before the policy is there to keep it. A MAC left
  // without an entry (no room could be made) gets one from the keeper's passes.
  virtual std::unique_lock<std::mutex> claim(const std::set<MacAddress>& macs) = 0;
};

}  // namespace mp

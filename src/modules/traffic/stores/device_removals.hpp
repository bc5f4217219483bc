#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "utils/mac.hpp"

namespace mp {

// The device removals under way. A removal clears a device from one store after another while
// the traffic cycle keeps running; a cycle that still saw the device would bring back its hour in
// progress, its real-time ring and its last kernel reading behind the removal, and nothing would
// ever remove them again. So a removal first hides the device: every cycle that starts later
// skips it, and a cycle already running (which may have listed it) is waited out before the
// first store is cleared. Two removals of one device run one after the other, so the second
// finds it gone.
//
// Lock order: a removal lock, then `cycle`; `mutex_` is only ever taken alone.
class DeviceRemovals {
 public:
  // Held by one removal of `mac` from its start to its end.
  std::shared_ptr<std::mutex> removal_lock(const MacAddress& mac);

  // Hides `mac` from every traffic cycle that starts from now on, then waits for the cycle in
  // progress, if any, to end. The caller holds the MAC's removal lock.
  void hide(const MacAddress& mac);
  // Makes a device whose removal failed part-way visible again (a repeated removal finishes it).
  void reveal(const MacAddress& mac);

  // Held by a traffic cycle from its start to its end.
  std::mutex cycle;
  // The MACs the cycle must skip; read while holding `cycle`.
  std::set<MacAddress> hidden() const;

 private:
  mutable std::mutex mutex_;
  // Dropped with their last holder: the map holds only the locks of removals under way.
  std::map<MacAddress, std::weak_ptr<std::mutex>> locks_;
  std::set<MacAddress> hidden_;
};

}  // namespace mp

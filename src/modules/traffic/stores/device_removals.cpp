#include "modules/traffic/stores/device_removals.hpp"

namespace mp {

std::shared_ptr<std::mutex> DeviceRemovals::removal_lock(const MacAddress& mac) {
  std::lock_guard lock(mutex_);
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[mac];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

void DeviceRemovals::hide(const MacAddress& mac) {
  {
    std::lock_guard lock(mutex_);
    hidden_.insert(mac);
  }
  // A cycle that read the hidden set before the insertion may hold the device's figures still:
  // once it has ended, no cycle sees the device any more.
  std::lock_guard running(cycle);
}

void DeviceRemovals::reveal(const MacAddress& mac) {
  std::lock_guard lock(mutex_);
  hidden_.erase(mac);
}

std::set<MacAddress> DeviceRemovals::hidden() const {
  std::lock_guard lock(mutex_);
  return hidden_;
}

}  // namespace mp

#include "support/history_dir.hpp"

#include <mutex>

namespace mp::test::history {

LongTermStore store_over(const std::filesystem::path& dir, std::shared_ptr<const Clock> clock) {
  return LongTermStore(dir, kLongTermCapacity, 600, std::move(clock));
}

std::size_t ring_hours(const LongTermStore& store, const MacAddress& mac) {
  std::lock_guard lock(store.rings.mutex);
  const auto it = store.rings.value.find(mac);
  return it == store.rings.value.end() ? 0 : it->second.slots.size();
}

}  // namespace mp::test::history

/*
 * Holds the loaded object, its hooks and the names of maps withheld from sharing. Every hook
 * access goes through hooks_mutex_, so a query never sees a reattach half done, while map lookups
 * take no lock.
 */
#include "ebpf/shared_ebpf.hpp"

namespace mp {

SharedEbpf::SharedEbpf(EbpfObject object, DataPlaneHooks hooks,
                       std::set<std::string, std::less<>> taken_maps)
    : object_(std::move(object)), hooks_(std::move(hooks)), taken_maps_(std::move(taken_maps)) {}

Result<std::vector<TcHook>> SharedEbpf::missing_hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_.missing();
}

Result<std::vector<TcHook>> SharedEbpf::reattach(
    const std::function<Result<std::vector<TcHook>>(DataPlaneHooks&)>& attach) {
  std::lock_guard lock(hooks_mutex_);
  return attach(hooks_);
}

// A taken map reads as absent even though the object still holds it.
bool SharedEbpf::has_map(std::string_view name) const {
  return !taken_maps_.contains(name) && object_.map_info(name).has_value();
}

}  // namespace mp

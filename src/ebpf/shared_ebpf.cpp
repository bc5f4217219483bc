#include "ebpf/shared_ebpf.hpp"

namespace mp {

SharedEbpf::SharedEbpf(EbpfObject object, DataPlaneHooks hooks,
                       std::set<std::string, std::less<>> taken_maps)
    : object_(std::move(object)), hooks_(std::move(hooks)), taken_maps_(std::move(taken_maps)) {}

void SharedEbpf::replace_hooks(DataPlaneHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  hooks_.emplace(std::move(hooks));
}

bool SharedEbpf::has_map(std::string_view name) const {
  return !taken_maps_.contains(name) && object_.map_info(name).has_value();
}

}  // namespace mp

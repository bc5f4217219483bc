#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ebpf/data_plane_hooks.hpp"
#include "ebpf/ebpf_object.hpp"
#include "utils/error.hpp"

namespace mp {

// The loaded data plane with both programs attached, shared by reference count without a lock:
// once shared, its tables are only read and each map operation is one kernel call. The maps
// that start-up took out (module flags, subnet maps, the DNS ring buffer) are not offered.
// Only the hooks change, when the interface is recreated or another tool took the programs
// off; they have a lock of their own.
// Releasing the last reference detaches both programs first, then closes the object.
class SharedEbpf {
 public:
  SharedEbpf(EbpfObject object, DataPlaneHooks hooks,
             std::set<std::string, std::less<>> taken_maps);
  SharedEbpf(const SharedEbpf&) = delete;
  SharedEbpf& operator=(const SharedEbpf&) = delete;

  // A typed view of one map still in the object.
  template <typename K, typename V>
  Result<MapView<K, V>> map(std::string_view name) const {
    if (taken_maps_.contains(name)) return fail(fmt::format("map {} is not shared", name));
    return object_.map<K, V>(name);
  }

  bool has_map(std::string_view name) const;
  Result<ProgramInfo> program(std::string_view name) const { return object_.program(name); }

  // The hooks the programs were taken off by another tool (none while they are all there).
  Result<std::vector<TcHook>> missing_hooks() const;

  // Puts the programs back with `attach`, which gets the hooks under their lock: on a recreated
  // interface, or again on hooks another tool emptied (attach_programs_again). The result is
  // attach's: the hooks it put a program back on.
  Result<std::vector<TcHook>> reattach(
      const std::function<Result<std::vector<TcHook>>(DataPlaneHooks&)>& attach);

 private:
  // Declared first so that it is destroyed last, after the attachments are gone.
  EbpfObject object_;
  mutable std::mutex hooks_mutex_;
  DataPlaneHooks hooks_;
  std::set<std::string, std::less<>> taken_maps_;
};

}  // namespace mp

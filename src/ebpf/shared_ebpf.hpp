#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "ebpf/ebpf_object.hpp"
#include "ebpf/netlink_filter.hpp"
#include "ebpf/tcx_link.hpp"
#include "utils/error.hpp"

namespace mp {

// How one program sits on its hook.
using TcAttachment = std::variant<TcxLink, NetlinkFilter>;

// The loaded data plane with both programs attached, shared by reference count without a lock:
// once shared, its tables are only read and each map operation is one kernel call. The maps
// that start-up took out (module flags, subnet maps, the DNS ring buffer) are not offered.
// Releasing the last reference detaches both programs first, then closes the object.
class SharedEbpf {
 public:
  SharedEbpf(EbpfObject object, TcAttachment ingress, TcAttachment egress,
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

 private:
  // Declared first so that it is destroyed last, after the attachments are gone.
  EbpfObject object_;
  TcAttachment ingress_;
  TcAttachment egress_;
  std::set<std::string, std::less<>> taken_maps_;
};

}  // namespace mp

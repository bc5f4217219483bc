#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ebpf/netlink_filter.hpp"
#include "ebpf/tc_hook.hpp"
#include "ebpf/tcx_link.hpp"
#include "utils/error.hpp"

namespace mp {

// How one program sits on its hook.
using TcAttachment = std::variant<TcxLink, NetlinkFilter>;

// Both classifier programs on the hooks of one interface, owned: destroying them takes the
// programs off. The interface is the one with this index, whatever it is called by then: a
// renamed interface still carries the programs and has them taken off, and a deleted one took
// them with it, which leaves nothing to delete.
class DataPlaneHooks {
 public:
  DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress, TcAttachment egress);

  const std::string& iface() const { return iface_; }
  int ifindex() const { return ifindex_; }

  // The hooks whose program is no longer on them (in hook order): another tool deleted a
  // netlink filter or the clsact qdisc under both, or detached a tcx link.
  Result<std::vector<TcHook>> missing() const;

 private:
  std::string iface_;
  int ifindex_ = 0;
  TcAttachment ingress_;
  TcAttachment egress_;
};

}  // namespace mp

#pragma once

#include <functional>
#include <optional>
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

// Our classifier programs on the two hooks of one interface, owned: destroying them takes the
// programs off. The interface is the one with this index, whatever it is called by then: a
// renamed interface still carries the programs and has them taken off, and a deleted one took
// them with it, which leaves nothing to delete. Each hook is held on its own, so one can be
// put back while the other stays on its hook.
class DataPlaneHooks {
 public:
  // Nothing attached yet.
  DataPlaneHooks(std::string iface, int ifindex);
  DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress, TcAttachment egress);

  const std::string& iface() const { return iface_; }
  int ifindex() const { return ifindex_; }

  // The hooks without our program (in hook order): never attached, or another tool deleted a
  // netlink filter or the clsact qdisc under both, or detached a tcx link. Only hooks that
  // hold an attachment are looked at.
  Result<std::vector<TcHook>> missing() const;

  // Lets go of what is left of the hook's attachment, then holds the one `attach` makes (none
  // when it fails). In this order because a netlink filter made again can have the handle,
  // priority and program of the one it replaces, which would then find the new filter as its
  // own and delete it.
  Result<void> attach_anew(TcHook hook, const std::function<Result<TcAttachment>()>& attach);

 private:
  std::optional<TcAttachment>& slot(TcHook hook);
  const std::optional<TcAttachment>& slot(TcHook hook) const;

  std::string iface_;
  int ifindex_ = 0;
  std::optional<TcAttachment> ingress_;
  std::optional<TcAttachment> egress_;
};

}  // namespace mp

#pragma once

#include <string>
#include <variant>

#include "ebpf/netlink_filter.hpp"
#include "ebpf/tcx_link.hpp"

namespace mp {

// How one program sits on its hook.
using TcAttachment = std::variant<TcxLink, NetlinkFilter>;

// Both classifier programs on the hooks of one interface, owned: destroying them takes the
// programs off. When the interface they were attached to is gone (no interface of that name,
// or one with another index), they went with it, and nothing is deleted: an index the kernel
// may since have given to another interface is never used to delete by handle.
class DataPlaneHooks {
 public:
  DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress, TcAttachment egress);
  DataPlaneHooks(DataPlaneHooks&& other) noexcept;
  DataPlaneHooks& operator=(DataPlaneHooks&& other) noexcept;
  DataPlaneHooks(const DataPlaneHooks&) = delete;
  DataPlaneHooks& operator=(const DataPlaneHooks&) = delete;
  ~DataPlaneHooks();

  const std::string& iface() const { return iface_; }
  int ifindex() const { return ifindex_; }

 private:
  void abandon_if_interface_gone() noexcept;

  std::string iface_;
  int ifindex_ = 0;
  TcAttachment ingress_;
  TcAttachment egress_;
};

}  // namespace mp

#include "ebpf/data_plane_hooks.hpp"

#include <net/if.h>

#include <utility>

namespace mp {

DataPlaneHooks::DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress,
                               TcAttachment egress)
    : iface_(std::move(iface)),
      ifindex_(ifindex),
      ingress_(std::move(ingress)),
      egress_(std::move(egress)) {}

DataPlaneHooks::DataPlaneHooks(DataPlaneHooks&& other) noexcept
    : iface_(std::exchange(other.iface_, std::string())),
      ifindex_(std::exchange(other.ifindex_, 0)),
      ingress_(std::move(other.ingress_)),
      egress_(std::move(other.egress_)) {}

DataPlaneHooks& DataPlaneHooks::operator=(DataPlaneHooks&& other) noexcept {
  if (this != &other) {
    abandon_if_interface_gone();
    iface_ = std::exchange(other.iface_, std::string());
    ifindex_ = std::exchange(other.ifindex_, 0);
    ingress_ = std::move(other.ingress_);
    egress_ = std::move(other.egress_);
  }
  return *this;
}

DataPlaneHooks::~DataPlaneHooks() {
  abandon_if_interface_gone();
}

// A tcx link needs nothing: closing the link of a vanished interface only frees the link.
void DataPlaneHooks::abandon_if_interface_gone() noexcept {
  if (iface_.empty()) return;  // moved from
  if (static_cast<int>(::if_nametoindex(iface_.c_str())) == ifindex_) return;
  for (auto* attachment : {&ingress_, &egress_}) {
    if (auto* filter = std::get_if<NetlinkFilter>(attachment)) filter->abandon();
  }
}

}  // namespace mp

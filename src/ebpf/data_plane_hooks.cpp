#include "ebpf/data_plane_hooks.hpp"

#include <utility>

namespace mp {

DataPlaneHooks::DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress,
                               TcAttachment egress)
    : iface_(std::move(iface)),
      ifindex_(ifindex),
      ingress_(std::move(ingress)),
      egress_(std::move(egress)) {}

Result<std::vector<TcHook>> DataPlaneHooks::missing() const {
  std::vector<TcHook> missing;
  for (const auto& [hook, attachment] :
       {std::pair{TcHook::ingress, &ingress_}, std::pair{TcHook::egress, &egress_}}) {
    const auto on_hook = std::visit([](const auto& a) { return a.on_hook(); }, *attachment);
    if (!on_hook) return std::unexpected(on_hook.error());
    if (!*on_hook) missing.push_back(hook);
  }
  return missing;
}

}  // namespace mp

/*
 * Keeps each hook's attachment in its own optional slot, chosen by slot(), so one hook can be
 * checked and replaced while the other is left alone. missing() asks the kernel, through each held
 * tcx link or netlink filter, whether it is still on its hook, and attach_anew() empties a slot
 * before filling it with what the caller's attach function returns.
 */
#include "ebpf/data_plane_hooks.hpp"

#include <utility>

namespace mp {

DataPlaneHooks::DataPlaneHooks(std::string iface, int ifindex)
    : iface_(std::move(iface)), ifindex_(ifindex) {}

DataPlaneHooks::DataPlaneHooks(std::string iface, int ifindex, TcAttachment ingress,
                               TcAttachment egress)
    : iface_(std::move(iface)),
      ifindex_(ifindex),
      ingress_(std::move(ingress)),
      egress_(std::move(egress)) {}

Result<std::vector<TcHook>> DataPlaneHooks::missing() const {
  std::vector<TcHook> missing;
  for (const auto hook : {TcHook::ingress, TcHook::egress}) {
    const auto& attachment = slot(hook);
    // An empty slot counts as missing without asking the kernel.
    if (!attachment) {
      missing.push_back(hook);
      continue;
    }
    const auto on_hook = std::visit([](const auto& a) { return a.on_hook(); }, *attachment);
    // The first failed check ends the whole call, so a caller never gets a partial list.
    if (!on_hook) return std::unexpected(on_hook.error());
    if (!*on_hook) missing.push_back(hook);
  }
  return missing;
}

Result<void> DataPlaneHooks::attach_anew(TcHook hook,
                                         const std::function<Result<TcAttachment>()>& attach) {
  auto& held = slot(hook);
  // If `attach` fails, the slot stays empty, so the next missing() lists this hook again.
  held.reset();
  auto attachment = attach();
  if (!attachment) return std::unexpected(attachment.error());
  held.emplace(std::move(*attachment));
  return {};
}

// Any hook other than ingress selects the egress slot.
std::optional<TcAttachment>& DataPlaneHooks::slot(TcHook hook) {
  return hook == TcHook::ingress ? ingress_ : egress_;
}

const std::optional<TcAttachment>& DataPlaneHooks::slot(TcHook hook) const {
  return hook == TcHook::ingress ? ingress_ : egress_;
}

}  // namespace mp

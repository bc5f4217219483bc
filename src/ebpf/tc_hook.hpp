#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mp {

// The two traffic-control hooks of an interface our programs sit on.
enum class TcHook { ingress, egress };

// "Ingress" / "Egress", as named in messages.
inline std::string_view hook_title(TcHook hook) {
  return hook == TcHook::ingress ? "Ingress" : "Egress";
}

}  // namespace mp

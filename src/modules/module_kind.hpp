#pragma once

#include <string_view>

namespace mp {

// Which monitoring module a context belongs to; the name is its key in the ModuleContextMap.
enum class ModuleKind { traffic = 0, dns = 1, connection = 2 };

constexpr std::string_view module_name(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::traffic:
      return "traffic";
    case ModuleKind::dns:
      return "dns";
    case ModuleKind::connection:
      return "connection";
  }
  return "";
}

}  // namespace mp

#pragma once

#include <cstddef>
#include <span>

namespace mp {

// The kernel data plane object, compiled at build time and embedded in this binary.
std::span<const std::byte> embedded_dataplane_image();

}  // namespace mp

/*
 * Hands the dataplane ELF image embedded by the generated skeleton to loaders as a byte span.
 */
#include "ebpf/embedded_dataplane.hpp"

#include "wemb_dataplane.skel.h"

namespace mp {

std::span<const std::byte> embedded_dataplane_image() {
  std::size_t size = 0;
  const void* bytes = wemb_dataplane__elf_bytes(&size);
  return {static_cast<const std::byte*>(bytes), size};
}

}  // namespace mp

#pragma once

#include <cstdint>
#include <string>

namespace mp {

// "512 B", "1.50 KB", "3.25 MB", "17179869184.00 GB": binary units, two decimals from KB on,
// nothing above GB.
std::string format_bytes(std::uint64_t bytes);

}  // namespace mp

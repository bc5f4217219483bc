#pragma once

#include <cstddef>

namespace mp {

// The number of CPUs this process may run on (its affinity mask); 1 when unknown.
std::size_t available_cpu_count();

}  // namespace mp

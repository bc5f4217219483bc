/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to 1 when the call fails.
 */
#include "utils/cpu_count.hpp"

#include <sched.h>

namespace mp {

std::size_t available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace mp

#pragma once

#include <cstdint>
#include <functional>

namespace mp::test {

// How a child of run_with_memory_allowance ended, besides the status its work returned.
inline constexpr int kChildNoLimit = 2;      // the limit could not be set
inline constexpr int kChildOutOfMemory = 3;  // an allocation failed
// Ended by signal N: 128 + N, as a shell reports it.

// Runs `work` in a forked child whose address space may grow by `allowance` bytes beyond the
// caller's at the call, so that work holding more than that cannot finish. Returns the child's
// exit status (the value `work` returned, or one of the above); -1 when no child ran.
int run_with_memory_allowance(std::uint64_t allowance, const std::function<int()>& work);

}  // namespace mp::test

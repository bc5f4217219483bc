#pragma once

#include <mutex>

#include "utils/versioned_mutex.hpp"

namespace mp::testing {

// How many threads of this process are blocked in the kernel on `mutex` right now: their
// /proc/self/task/<tid>/syscall shows a futex wait on the mutex's own address (where glibc keeps
// its lock word). Lets a test know that work has reached a lock the test holds, without sleeping.
int threads_waiting_on(const std::mutex& mutex);
inline int threads_waiting_on(const VersionedMutex& mutex) {
  return threads_waiting_on(mutex.underlying());
}

}  // namespace mp::testing

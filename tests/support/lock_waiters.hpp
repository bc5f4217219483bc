#pragma once

#include <sys/types.h>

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

// Whether thread `tid` of this process is blocked in the kernel on a futex: a mutex, a condition
// variable or a future whose address the test cannot name. For a thread that, once it says it
// is about to, does nothing but the one call that may wait, it tells that the call waits.
bool thread_waits_on_a_lock(pid_t tid);

}  // namespace mp::testing

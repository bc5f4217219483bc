#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/eventually.hpp"
#include "support/lock_waiters.hpp"

namespace mp::test {

// One call on a thread of its own, whose kernel thread id is known before the call begins: a test
// can then tell when the call waits on a lock. Joined at destruction, so release whatever the
// call waits for before that.
class CallThread {
 public:
  explicit CallThread(std::function<void()> call) {
    std::promise<pid_t> id;
    auto tid = id.get_future();
    // The promise goes with the thread: it may still be inside set_value() when get() returns.
    thread_ = std::thread([id = std::move(id), call = std::move(call)]() mutable {
      id.set_value(::gettid());
      call();
    });
    tid_ = tid.get();
  }
  ~CallThread() { thread_.join(); }
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Whether the call comes to wait on a lock (a mutex, a condition variable, a future).
  bool comes_to_wait() const {
    return eventually([this] { return testing::thread_waits_on_a_lock(tid_); });
  }

 private:
  std::thread thread_;
  pid_t tid_ = 0;
};

}  // namespace mp::test

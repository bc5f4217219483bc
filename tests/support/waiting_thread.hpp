#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace mp::test {

// A thread of the test process that waits until it is destroyed, with its kernel thread id:
// a number that /proc answers for like a process id, though it names no process.
class WaitingThread {
 public:
  WaitingThread()
      : thread_([this] {
          id_.set_value(::gettid());
          release_.get_future().wait();
        }),
        tid_(id_.get_future().get()) {}
  ~WaitingThread() {
    release_.set_value();
    thread_.join();
  }
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;

  pid_t tid() const { return tid_; }

 private:
  std::promise<pid_t> id_;
  std::promise<void> release_;
  std::thread thread_;
  pid_t tid_;
};

}  // namespace mp::test

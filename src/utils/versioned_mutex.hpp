#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace mp {

// A mutex whose version moves on every time a holder that may have written lets it go. A
// holder that only read releases it through ReadLock, which leaves the version as it is. A
// reader that sees the same version before two reads knows the value did not change in
// between, which lets a reply rendered from the value be served again without reading it.
//
// The version moves before the lock is released: whoever loads a version and then takes the
// lock reads a value at least as new as that version.
class VersionedMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() {
    version_.fetch_add(1, std::memory_order_release);
    mutex_.unlock();
  }
  // Releases the lock of a holder that changed nothing.
  void unlock_unchanged() { mutex_.unlock(); }

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // The lock itself, for tests that look for the threads blocked on it.
  const std::mutex& underlying() const { return mutex_; }

 private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> version_{0};
};

// Holds a VersionedMutex for reading only: the version stays as it is.
class ReadLock {
 public:
  explicit ReadLock(VersionedMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~ReadLock() { mutex_.unlock_unchanged(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  VersionedMutex& mutex_;
};

}  // namespace mp

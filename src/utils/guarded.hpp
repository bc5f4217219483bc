#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "utils/versioned_mutex.hpp"

namespace mp {

// A value behind its own mutex, for the small shared cells of the module contexts (the schedule
// list, the whitelist, the previous kernel reading). Lock `mutex` for every access to `value`;
// a holder that only reads may take it with ReadLock so that `version()` stays.
template <typename T>
struct Guarded {
  mutable VersionedMutex mutex;
  T value{};

  T copy() const {
    ReadLock lock(mutex);
    return value;
  }
  // Moves on whenever a holder that may have written releases the lock.
  std::uint64_t version() const { return mutex.version(); }
  void replace(T next) {
    std::lock_guard lock(mutex);
    value = std::move(next);
  }
};

template <typename T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

template <typename T>
SharedGuarded<T> make_shared_guarded(T value = T{}) {
  auto cell = std::make_shared<Guarded<T>>();
  cell->value = std::move(value);
  return cell;
}

}  // namespace mp

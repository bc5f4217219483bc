#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace mp {

// A value behind its own mutex, for the small shared cells of the module contexts (the schedule
// list, the whitelist, the previous kernel reading). Lock `mutex` for every access to `value`.
template <typename T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};

  T copy() const {
    std::lock_guard lock(mutex);
    return value;
  }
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

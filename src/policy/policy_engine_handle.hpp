#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>

#include "policy/policy_engine.hpp"

namespace mp::policy {

// The one engine behind one blocking lock, shared by start-up, the policy routes and health.
// An operation that ends by an exception while holding the lock poisons it: whatever it left
// half done is never touched again, and every later holder is told so.
class PolicyEngineHandle {
 public:
  struct Poisoned {};
  // Why with_engine_within did not run its work.
  enum class Refusal { poisoned, busy };

  explicit PolicyEngineHandle(std::unique_ptr<PolicyEngine> engine) : engine_(std::move(engine)) {}

  // Runs `work(engine)` with the lock held (waiting for it); Poisoned without running it when
  // an earlier holder failed. An exception from `work` poisons the lock and is passed on.
  template <typename F>
  std::expected<std::invoke_result_t<F, PolicyEngine&>, Poisoned> with_engine(F&& work) {
    std::unique_lock lock(mutex_);
    return run_held(std::forward<F>(work));
  }

  // As with_engine, but waits for the lock only until `patience` has passed since its holder
  // took it (busy after that): an operation that keeps the engine that long (an apply whose
  // disk is stuck) makes every such caller give up at once, not one bound after another.
  template <typename F>
  std::expected<std::invoke_result_t<F, PolicyEngine&>, Refusal> with_engine_within(
      std::chrono::steady_clock::duration patience, F&& work) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock()) {
      const auto holder_since =
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(held_since_));
      const auto until = std::min(holder_since, std::chrono::steady_clock::now()) + patience;
      if (!lock.try_lock_until(until)) return std::unexpected(Refusal::busy);
    }
    auto done = run_held(std::forward<F>(work));
    if (!done) return std::unexpected(Refusal::poisoned);
    if constexpr (std::is_void_v<std::invoke_result_t<F, PolicyEngine&>>) {
      return {};
    } else {
      return std::move(*done);
    }
  }

 private:
  // Runs `work` under the lock the caller has just taken; Poisoned when an earlier holder failed.
  template <typename F>
  std::expected<std::invoke_result_t<F, PolicyEngine&>, Poisoned> run_held(F&& work) {
    using R = std::invoke_result_t<F, PolicyEngine&>;
    held_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (poisoned_) return std::unexpected(Poisoned{});
    try {
      if constexpr (std::is_void_v<R>) {
        work(*engine_);
        return {};
      } else {
        return work(*engine_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::timed_mutex mutex_;
  // When the current holder took the lock (steady clock ticks); read by waiters without it.
  std::atomic<std::chrono::steady_clock::rep> held_since_ = 0;
  bool poisoned_ = false;
  std::unique_ptr<PolicyEngine> engine_;
};

}  // namespace mp::policy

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
      const auto now = std::chrono::steady_clock::now();
      const auto recorded = held_since_.load();
      // None recorded: the holder has only just taken the lock.
      const auto holder_since =
          recorded == 0 ? now
                        : std::min(now, std::chrono::steady_clock::time_point(
                                            std::chrono::steady_clock::duration(recorded)));
      if (!lock.try_lock_until(holder_since + patience)) return std::unexpected(Refusal::busy);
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
    // Cleared before the lock is given back, so that a waiter never takes an earlier holder's
    // time for the next one's (which would make it give up at once).
    const HeldSince held(held_since_);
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

  struct HeldSince {
    explicit HeldSince(std::atomic<std::chrono::steady_clock::rep>& since) : since(since) {}
    ~HeldSince() { since = 0; }
    std::atomic<std::chrono::steady_clock::rep>& since;
  };

  std::timed_mutex mutex_;
  // When the current holder took the lock (steady clock ticks), 0 while none has said so; read
  // by waiters without the lock.
  std::atomic<std::chrono::steady_clock::rep> held_since_ = 0;
  bool poisoned_ = false;
  std::unique_ptr<PolicyEngine> engine_;
};

}  // namespace mp::policy

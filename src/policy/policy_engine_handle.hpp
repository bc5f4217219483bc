#pragma once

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

  explicit PolicyEngineHandle(std::unique_ptr<PolicyEngine> engine) : engine_(std::move(engine)) {}

  // Runs `work(engine)` with the lock held (waiting for it); Poisoned without running it when
  // an earlier holder failed. An exception from `work` poisons the lock and is passed on.
  template <typename F>
  std::expected<std::invoke_result_t<F, PolicyEngine&>, Poisoned> with_engine(F&& work) {
    using R = std::invoke_result_t<F, PolicyEngine&>;
    std::lock_guard lock(mutex_);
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

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<PolicyEngine> engine_;
};

}  // namespace mp::policy

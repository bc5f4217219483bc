#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace mp {

inline constexpr int kMaxHttpConnections = 32;

// A fixed number of permits that are taken without ever waiting. A permit is a move-only owner
// that gives its slot back when destroyed.
class ConnectionPermits {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : counter_(std::move(other.counter_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (counter_) counter_->fetch_add(1);
    }

   private:
    friend class ConnectionPermits;
    explicit Permit(std::shared_ptr<std::atomic<int>> counter) : counter_(std::move(counter)) {}
    std::shared_ptr<std::atomic<int>> counter_;
  };

  explicit ConnectionPermits(int count) : free_(std::make_shared<std::atomic<int>>(count)) {}

  std::optional<Permit> try_acquire() {
    int current = free_->load();
    while (current > 0) {
      if (free_->compare_exchange_weak(current, current - 1)) return Permit(free_);
    }
    return std::nullopt;
  }

  int available() const { return free_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> free_;
};

}  // namespace mp

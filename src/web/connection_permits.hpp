#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace mp {

inline constexpr int kMaxHttpConnections = 32;
// Connections whose client hung up while their request still waits for its handler, beyond the
// permits: each keeps its socket and its request until the handler ends, so clients that give
// up again and again (polls with a time-out, behind a stuck disk) must not pile them up without
// end. Past this many, a departed client's connection keeps its permit as before.
inline constexpr int kMaxDepartedConnections = 4 * kMaxHttpConnections;

// A fixed number of permits that are taken without ever waiting. A permit is a move-only owner
// that gives its slot back when destroyed.
class ConnectionPermits {
  struct Slots {
    std::atomic<int> free;
    std::atomic<int> departed_free;
  };

  static bool take(std::atomic<int>& free) {
    int current = free.load();
    while (current > 0) {
      if (free.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
  }

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : slots_(std::move(other.slots_)), departed_(other.departed_) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (slots_) (departed_ ? slots_->departed_free : slots_->free).fetch_add(1);
    }

    // For a connection whose client has gone while its request waits: gives the permit's slot
    // back for other clients and holds one of the departed connections' slots instead. False,
    // the permit kept as it was, when none of those is free.
    bool depart() {
      if (departed_) return true;
      if (!take(slots_->departed_free)) return false;
      departed_ = true;
      slots_->free.fetch_add(1);
      return true;
    }

   private:
    friend class ConnectionPermits;
    explicit Permit(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    std::shared_ptr<Slots> slots_;
    bool departed_ = false;
  };

  explicit ConnectionPermits(int count, int departed = kMaxDepartedConnections)
      : slots_(std::make_shared<Slots>(count, departed)) {}

  std::optional<Permit> try_acquire() {
    if (!take(slots_->free)) return std::nullopt;
    return Permit(slots_);
  }

  int available() const { return slots_->free.load(); }

 private:
  std::shared_ptr<Slots> slots_;
};

}  // namespace mp

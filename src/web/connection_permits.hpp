#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace mp {

inline constexpr int kMaxHttpConnections = 32;
// Connections whose client ended its sending side while their request still waits for its
// handler, beyond the permits: such a client may still read its reply, so each keeps its socket
// and its request until the handler ends, and clients that do so again and again must not pile
// them up without end. Past this many, such a connection keeps its permit as before. A client
// that has gone altogether holds neither: its request is withdrawn if its work has not begun,
// and work under way is bounded by the lanes' threads (see HangUpWatch).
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
    ~Permit() { give_back(); }

    // For a connection whose client ended its sending side while its request waits: gives the
    // permit's slot back for other clients and holds one of the departed connections' slots
    // instead. False, the permit kept as it was, when none of those is free or the slot was
    // already given back.
    bool depart() {
      if (!slots_) return false;
      if (departed_) return true;
      if (!take(slots_->departed_free)) return false;
      departed_ = true;
      slots_->free.fetch_add(1);
      return true;
    }

    // For a connection whose client has gone: its slot, whichever it holds, goes back at once.
    void give_back() {
      if (slots_) (departed_ ? slots_->departed_free : slots_->free).fetch_add(1);
      slots_.reset();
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

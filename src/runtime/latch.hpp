#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/wake_timer.hpp"

namespace mp {

// A one-shot event that stays set: a wait that begins after set() returns at once. set() may
// be called from any thread, also from a blocking lane; it waits for the run_unless_set under way,
// if any, and for no other: from the moment set() is called no run_unless_set begins its work,
// however soon its caller asks for the next one. Copies share one event, and the event lives as
// long as any copy, so a setter may outlive the party that waited.
//
// Waiters never register a handler with the latch: each sleeps on a WakeTimer of its own loop,
// which set() wakes by posting to that loop, and checks is_set() at every wake. A waiter that is
// gone leaves only an expired handle, dropped at the next registration.
class Latch {
 public:
  Latch();
  // The executor is not needed: every waiter is woken on its own loop. Kept for callers that
  // name the loop the event belongs to.
  explicit Latch(const asio::any_io_executor&) : Latch() {}

  void set();
  bool is_set() const;
  // Runs `work`, then sets the latch, unless the latch is set already; says whether it set it.
  // Both come after the run_unless_set under way, and none begins from the call on. What `work`
  // logs (the line that announces the event) comes after everything a run_unless_set let run,
  // and before anything after the event.
  bool set_after(const std::function<void()>& work);

  // Runs `work` unless the latch is set or being set, and says whether it ran; a set() meanwhile
  // waits for it. For work that must come before the event or not at all (a line that must not
  // follow what the event's waiters log); keep it short, as it holds up set(). Steps run one at
  // a time: one that waits for another to end is dropped if set() is called meanwhile. Waits
  // beginning meanwhile (wake_on_set, wait) are not held up. `work` must not set this latch nor
  // run another step through it (nor through a copy of it): it would wait for itself.
  bool run_unless_set(const std::function<void()>& work) const;

  // Wakes `timer` at set() (at once when already set). For a task that sleeps on one timer
  // for several reasons; it checks is_set() at each wake.
  void wake_on_set(const WakeTimer& timer) const;

  // Waits on the calling coroutine's own loop. A cancellation of the awaiting coroutine (the
  // losing side of a race) ends the wait too.
  asio::awaitable<void> wait() const;

 private:
  // The gate between the steps and the setter is a state under a lock held only to look at it
  // and change it, never across a step: a plain mutex held across each step lets the runner of
  // several steps take it again at once, ahead of a set() waiting for it, for every step left.
  struct State {
    std::atomic<bool> set{false};
    std::mutex gate;  // the two flags below, and the setting of `set`; taken before `mutex`
    std::condition_variable gate_changed;  // a step ended, a set() ended
    bool step_under_way = false;
    bool setting = false;  // a set() is under way: no step begins from then on
    std::mutex mutex;      // the waiters, and the flag's setting
    std::vector<WakeTimer::Waker> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mp

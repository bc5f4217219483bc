#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/wait_ends.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

// Which run a request that comes while a run is under way waits for.
enum class JoinRule {
  // That run: its result answers the request too. For a reading that any recent one answers
  // (a listing).
  running,
  // The next run to start: the one under way may have taken its copy before the request came.
  // For a save, whose answer must cover what was there when the request asked.
  next_start,
};

// Many requests, one piece of blocking work: `work` runs on `lane`, one run at a time, and every
// request waiting when a run ends gets that run's result. A request waits without holding a
// thread, so a route family built on this holds at most the one thread of its lane however many
// requests come, and a burst of N requests costs at most two runs instead of N.
template <typename T>
class SharedRun : public std::enable_shared_from_this<SharedRun<T>> {
 public:
  using Outcome = std::shared_ptr<const T>;

  // `lane` should be a serial lane of this work (or of work on the same files, in order).
  SharedRun(std::shared_ptr<BlockingPool> lane, std::function<T()> work, JoinRule rule)
      : lane_(std::move(lane)), work_(std::move(work)), rule_(rule) {}

  // The result of the run this call joined, resumed on the caller's own executor. An exception
  // the work threw is thrown here, to every request of that run. Until then the run holds the
  // caller's coroutine, and with it everything the caller's frames hold: a request, whose
  // connection holds the router and through it this shared run, waits with next_beside.
  asio::awaitable<Outcome> next() { return join_next(this->shared_from_this()); }

  // next(), waited for beside the caller: the run's waiter is a plain hand-over that wakes the
  // caller's own timer. The run then holds nothing of the caller (no coroutine, no work of its
  // loop), and a run its lane drops at the stop leaves the caller asleep on its loop, which ends
  // it with the loop, instead of the caller, its route and the lane holding one another for
  // good. `ends` end the wait with none (see WaitEnds): an `any_time` end also when the run ended
  // with it; a `before_start` one only while the run the caller joined has not begun. A caller
  // that leaves before its run began is taken off the run, and a run that begins with no caller
  // left is not made. The caller keeps this shared run alive while it waits.
  asio::awaitable<std::optional<Outcome>> next_beside(WaitEnds ends = {}) {
    const auto executor = co_await asio::this_coro::executor;
    // A wait that is over before it begins joins no run.
    if (ends.any_time_set() || ends.before_start_set()) co_return std::nullopt;
    const WakeTimer timer(executor);
    ends.wake_on_set(timer);
    auto delivery = std::make_shared<Delivery>();
    Waiter hand_over = [delivery, waker = timer.waker()](std::exception_ptr failure,
                                                         Outcome outcome) {
      delivery->failure = std::move(failure);
      delivery->outcome = std::move(outcome);
      delivery->done.store(true);
      waker.wake();
    };
    if (join(std::move(hand_over), delivery.get())) start();
    for (;;) {
      if (ends.any_time_set()) {
        leave(delivery.get(), Leaving::any_run);
        co_return std::nullopt;
      }
      if (delivery->done.load()) break;
      if (ends.before_start_set() && leave(delivery.get(), Leaving::unbegun_run)) {
        co_return std::nullopt;
      }
      co_await timer.sleep_until(WakeTimer::TimePoint::max());
    }
    if (delivery->failure) std::rethrow_exception(delivery->failure);
    co_return delivery->outcome;
  }

  BlockingPool& lane() { return *lane_; }

  // Requests waiting for a run.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queued_.size() + in_run_.size();
  }

 private:
  using Waiter = std::function<void(std::exception_ptr, Outcome)>;
  // A waiter with what identifies it to leave(): its hand-over's record, or null for a caller of
  // next(), which never leaves.
  struct Joined {
    const void* key;
    Waiter deliver;
  };

  // The hand-over of one next_beside: written before `done` is set, read only after it was seen
  // set.
  struct Delivery {
    Outcome outcome;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
  };

  // A waiter never holds the shared run: the run's owners and a run under way do. The shared
  // run holds its lane and its waiters; a waiter that held it too would close a loop whenever
  // the lane drops a run unrun (the daemon's stop drains the lanes), and the lane, the shared
  // run and every waiting coroutine would stay alive for good. So `run` is given up once the
  // waiter has joined (a caller whose frames hold it otherwise, through its route, waits with
  // next_beside), and when the owners let go of a shared run whose run never came, its waiters
  // end unanswered.
  static asio::awaitable<Outcome> join_next(std::shared_ptr<SharedRun> run) {
    auto initiate = [&run](auto handler) {
      auto resume = std::make_shared<decltype(handler)>(std::move(handler));
      // Counted as work of the request's executor while it waits, so that it stays alive.
      auto executor = asio::prefer(asio::get_associated_executor(*resume),
                                   asio::execution::outstanding_work.tracked);
      Waiter waiter = [resume, executor](std::exception_ptr failure, Outcome outcome) {
        asio::post(executor, [resume, failure, outcome = std::move(outcome)]() mutable {
          std::move (*resume)(failure, std::move(outcome));
        });
      };
      const std::shared_ptr<SharedRun> self = std::move(run);
      if (self->join(std::move(waiter), nullptr)) self->start();
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, Outcome)>(std::move(initiate),
                                                                               asio::use_awaitable);
  }

  // True when the caller must start a run.
  bool join(Waiter waiter, const void* key) {
    std::lock_guard lock(mutex_);
    if (running_ && rule_ == JoinRule::running) {
      in_run_.push_back(Joined{key, std::move(waiter)});
      return false;
    }
    queued_.push_back(Joined{key, std::move(waiter)});
    // A run that is under way starts the next one when it ends.
    if (scheduled_ || running_) return false;
    scheduled_ = true;
    return true;
  }

  enum class Leaving { unbegun_run, any_run };
  // Takes the waiter `key` off the run it waits for when that run has not begun, or also off a
  // run under way; true when it was waiting for a run that had not begun.
  bool leave(const void* key, Leaving leaving) {
    std::lock_guard lock(mutex_);
    const auto is_key = [key](const Joined& joined) { return joined.key == key; };
    if (leaving == Leaving::any_run) std::erase_if(in_run_, is_key);
    return std::erase_if(queued_, is_key) > 0;
  }

  // Queued on the lane by a weak hold, for the reason given at join_next.
  void start() {
    asio::post(lane_->executor(), [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->run();
    });
  }

  void run() {
    {
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      // Every caller left before it began: nobody waits for it.
      if (queued_.empty()) return;
      running_ = true;
      in_run_ = std::move(queued_);
      queued_.clear();
    }
    Outcome outcome;
    std::exception_ptr failure;
    try {
      outcome = std::make_shared<const T>(work_());
    } catch (...) {
      failure = std::current_exception();
    }
    std::vector<Joined> answered;
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      answered = std::move(in_run_);
      in_run_.clear();
      running_ = false;
      again = !queued_.empty();
      scheduled_ = again;
    }
    if (again) start();
    for (auto& waiter : answered) waiter.deliver(failure, outcome);
  }

  std::shared_ptr<BlockingPool> lane_;
  std::function<T()> work_;
  JoinRule rule_;
  mutable std::mutex mutex_;
  // A run is posted to the lane and has not begun / a run is under way.
  bool scheduled_ = false;
  bool running_ = false;
  // Requests for the next run to begin, and those the run under way answers.
  std::vector<Joined> queued_;
  std::vector<Joined> in_run_;
};

}  // namespace mp

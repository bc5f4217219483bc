#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/running_commands.hpp"

namespace mp {

// Threads where blocking work runs (child processes, disk saves, HTTP posts), so the event
// loops that carry the periodic cycles and the HTTP server never wait on it: a loop has no
// other thread to take over its queue while one of its tasks blocks. The daemon's
// pools are the lanes of BlockingLanes; a test may make one of its own.
//
// The commands run on a pool are entered in its RunningCommands (the lanes of one set share
// theirs), so that its drain ends them instead of waiting out their time limits.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4,
                        std::shared_ptr<RunningCommands> commands = nullptr)
      : pool_(std::make_unique<asio::thread_pool>(threads)),
        commands_(commands ? std::move(commands) : std::make_shared<RunningCommands>()) {}
  // The last owner can let go from work of this very pool (a shared run's job that outlived
  // every other holder of it). That thread cannot wait for itself, and the pool must not be freed
  // under it while it goes back to take the next job: a thread of its own then waits for the
  // pool's threads and frees it.
  ~BlockingPool() {
    if (pool_->get_executor().running_in_this_thread()) {
      std::thread([pool = std::move(pool_)] { pool->join(); }).detach();
      return;
    }
    pool_->join();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_->get_executor(); }
  // Where work on this pool enters the commands it runs.
  const std::shared_ptr<RunningCommands>& commands() const { return commands_; }
  void stop() { pool_->stop(); }
  // Ends every command still running (and any started from now on), lets the work in progress
  // finish, drops the rest and waits for the threads. Work that is still running posts its
  // completion to the caller's runtime, so this must happen while that runtime is alive: a
  // thread finishing after it is gone would touch freed memory.
  void drain() {
    commands_->stop_all();
    pool_->stop();
    pool_->join();
  }

 private:
  std::unique_ptr<asio::thread_pool> pool_;
  std::shared_ptr<RunningCommands> commands_;
};

namespace detail {

template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_on_pool(BlockingPool& pool, F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    // Named, not a temporary: GCC 12 destroys a temporary closure that holds values twice when
    // it is made inside a co_await expression.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<void> {
      work();
      co_return;
    };
    co_await asio::co_spawn(pool.executor(), std::move(task), asio::use_awaitable);
  } else if constexpr (std::is_default_constructible_v<R>) {
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
    co_return co_await asio::co_spawn(pool.executor(), std::move(task), asio::use_awaitable);
  } else {
    // co_spawn hands a default-made value to its handler when the work throws, so a result
    // without a default (a lease, a loaded object) travels in an optional.
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(work());
    };
    auto result = co_await asio::co_spawn(pool.executor(), std::move(task), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace detail

// Runs `work` on the blocking pool and resumes the calling coroutine on its own executor (the
// task's event loop: co_spawn hands the result to the awaiting coroutine's executor) with the
// result (or the exception the work threw). The caller waits for the work to end,
// whatever happens meanwhile; see run_blocking_or_stop for a wait that a stop abandons.
//
// The same compiler fault applies at the call: a closure that captures values (strings,
// shared pointers) must be named before the co_await, e.g.
//   auto work = [name] { return load(name); };
//   auto result = co_await run_blocking(pool, std::move(work));
// A closure capturing by reference only, `[&] { ... }`, may be written in place.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F work) {
  return detail::run_on_pool(pool, std::move(work));
}

}  // namespace mp

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/blocking.hpp"

namespace mp {

// The daemon's one set of blocking lanes, shared by every task: a general pool for blocking
// work whose order does not matter (start-up reads, device refreshes, posts, blocking
// handlers), and named serial lanes for work that must stay in order and must not queue
// behind the general pool (the traffic cycle: its second must never wait behind a slow post
// or a command of another task). A serial lane is one thread of its own, made on its first
// request; the same name always gives the same lane. All lanes enter their commands in one
// RunningCommands.
class BlockingLanes {
 public:
  explicit BlockingLanes(std::size_t general_threads);
  BlockingLanes(const BlockingLanes&) = delete;
  BlockingLanes& operator=(const BlockingLanes&) = delete;

  BlockingPool& general() { return general_; }
  BlockingPool& serial(std::string_view name);
  const std::shared_ptr<RunningCommands>& commands() const { return commands_; }

  // Ends every lane: the commands still running are killed first (a command whose wait the stop
  // abandoned, a listing a request no longer waits for), so the work in progress finishes at
  // once; queued work is dropped, the threads are joined. Call it once every joined task has
  // ended and while the runtime that awaits results is still alive.
  void drain();

 private:
  std::shared_ptr<RunningCommands> commands_;
  BlockingPool general_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<BlockingPool>, std::less<>> serial_;
};

// The general lane as a shared handle that keeps the whole set alive, for tasks that take
// their lane as a shared pointer.
std::shared_ptr<BlockingPool> general_lane(const std::shared_ptr<BlockingLanes>& lanes);

}  // namespace mp

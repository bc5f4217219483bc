#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "runtime/latch.hpp"

namespace mp {

// The join handle of a spawned task. Dropping it neither cancels nor waits: the task runs on
// until it ends or the runtime stops.
class TaskHandle {
 public:
  explicit TaskHandle(std::string name);

  const std::string& name() const { return state_->name; }

  // Waits for the task's end; the text of its failure when it ended by an exception.
  asio::awaitable<std::optional<std::string>> join() const;

  // For spawn_task: records the end.
  void finish(std::exception_ptr error) const;

 private:
  struct State {
    std::string name;
    Latch finished;
    std::exception_ptr error;
    explicit State(std::string n) : name(std::move(n)) {}
  };
  std::shared_ptr<State> state_;
};

// Spawns `body` on `executor`, one loop of the runtime, and returns its join handle. The task
// stays on that loop for its life: its timers and waits complete on the loop's one thread, so
// it needs no strand of its own.
template <typename Body>
TaskHandle spawn_task(asio::any_io_executor executor, std::string name, Body body) {
  TaskHandle handle(std::move(name));
  asio::co_spawn(executor, std::move(body),
                 [handle](std::exception_ptr error) { handle.finish(std::move(error)); });
  return handle;
}

// The ordered list of tasks the main task joins at stop.
struct TaskList {
  std::vector<TaskHandle> handles;
  void add(TaskHandle handle) { handles.push_back(std::move(handle)); }
};

// Joins every task in list order; a task that ended abnormally is logged as
// "Module task error: {}" and the joins go on.
asio::awaitable<void> join_in_order(const TaskList& tasks);

}  // namespace mp

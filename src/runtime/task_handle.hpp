#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "runtime/latch.hpp"

namespace mp {

// The join handle of a spawned task. Dropping it neither cancels nor waits: the task runs on
// until it ends or the runtime stops.
class TaskHandle {
 public:
  TaskHandle(std::string name, asio::any_io_executor executor);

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
    State(std::string n, asio::any_io_executor executor)
        : name(std::move(n)), finished(std::move(executor)) {}
  };
  std::shared_ptr<State> state_;
};

// Spawns `body` straight on `executor` and returns its join handle. Only for a body that
// races nothing with `||` itself and runs its concurrent work on strands of its own (the HTTP
// server: one strand per connection, which a task strand above them would serialise).
template <typename Body>
TaskHandle spawn_task_without_strand(asio::any_io_executor executor, std::string name, Body body) {
  TaskHandle handle(std::move(name), executor);
  asio::co_spawn(executor, std::move(body),
                 [handle](std::exception_ptr error) { handle.finish(std::move(error)); });
  return handle;
}

// Spawns `body` on a strand of its own over `executor` and returns its join handle.
// The strand is what makes `co_await (a || b)` safe in a task: Asio's parallel group emits the
// losing side's cancellation from the thread that launched the race, after launching both
// sides. Off a strand, a side that is ready at once (a stop already requested) lets the other
// side's completion run on another thread meanwhile, which ends the task and frees the timer
// that cancellation then reaches. On the strand, every completion waits for the launch.
template <typename Body>
TaskHandle spawn_task(asio::any_io_executor executor, std::string name, Body body) {
  return spawn_task_without_strand(asio::make_strand(std::move(executor)), std::move(name),
                                   std::move(body));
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

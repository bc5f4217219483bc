#include "runtime/task_handle.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <asio/io_context.hpp>

#include "runtime/latch.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp {
namespace {

asio::awaitable<void> end_when(Latch go, std::shared_ptr<bool> ended) {
  co_await go.wait();
  *ended = true;
}

// A start-up that fails returns early and drops the handles of the tasks it had spawned; those
// tasks end later and record their end in state they share with the handle, never in the
// handle itself. Likewise a stop request posted by notify() outlives the notifier.
TEST(TaskHandle, ATaskEndsAfterItsHandleAndTheNotifierAreGone) {
  asio::io_context io;
  Latch go(io.get_executor());
  auto ended = std::make_shared<bool>(false);
  {
    auto notifier = std::make_unique<ShutdownNotifier>(io.get_executor());
    TaskList tasks;
    tasks.add(spawn_task(io.get_executor(), "outlives its handle", end_when(go, ended)));
    io.poll();  // the task waits
    notifier->notify();
  }  // the handle, the list and the notifier go; the notifier's wake-up is still queued
  EXPECT_FALSE(*ended);
  go.set();
  io.run();
  EXPECT_TRUE(*ended);
}

}  // namespace
}  // namespace mp

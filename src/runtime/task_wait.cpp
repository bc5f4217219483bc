/*
 * Builds a task's wait on one timer that the stop wakes, and sleeps toward a schedule's deadline
 * until a tick is due or the stop comes.
 */
#include "runtime/task_wait.hpp"

namespace mp {

TaskWait::TaskWait(const asio::any_io_executor& loop, const ShutdownNotifier& stop)
    : stop_(stop), timer_(loop) {
  stop_.wake_on_notify(timer_);
}

asio::awaitable<bool> TaskWait::tick(IntervalSchedule& schedule) const {
  for (;;) {
    if (stopped()) co_return false;
    if (schedule.take_due(std::chrono::steady_clock::now())) co_return true;
    co_await timer_.sleep_until(schedule.next_deadline());
  }
}

}  // namespace mp

#pragma once

#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace mp::test {

// Runs `work` on a thread of its own that nobody joins, so that a test can wait for its end with
// a generous bound and fail when it never comes (a deadlock) instead of hanging the run. The
// future does not wait for the thread when dropped. Whatever `work` uses must outlive a thread
// that never ends: give it shared owners, not references to the test's locals.
template <typename Work>
std::future<std::invoke_result_t<Work>> abandonable_task(Work work) {
  std::packaged_task<std::invoke_result_t<Work>()> task(std::move(work));
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

}  // namespace mp::test

#include "runtime/latch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/call_thread.hpp"

namespace mp {
namespace {

// What the steps and the stop did, in the order they did it.
class Happenings {
 public:
  void add(std::string what) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A re-attach is a run of steps through the stop's latch (the qdisc, then each hook with its
// line), each asked for as soon as the one before ends. A stop asked for while the first runs
// waits for that step alone and begins right after it: neither the runner's next step, which
// it asks for at once, nor a step another thread waited for the gate with from before the stop
// comes first, or at all.
TEST(Latch, AStopAskedForDuringAStepBeginsRightAfterItAndNoLaterStepRuns) {
  struct Row {
    const char* name;
    bool another_step_waiting;  // another thread's step waits for the gate before the stop does
  };
  const Row rows[] = {
      {"the runner asks for its next step at once", false},
      {"another thread's step waits for the gate from before the stop", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Latch latch;
    Happenings happenings;
    std::promise<void> first_began;
    std::promise<void> release_first;
    const auto released = release_first.get_future().share();
    std::optional<test::CallThread> runner(std::in_place, [&] {
      const std::function<void()> steps[] = {
          [&] {
            happenings.add("step 1 begins");
            first_began.set_value();
            released.wait();
            happenings.add("step 1 ends");
          },
          [&] { happenings.add("step 2"); },
          [&] { happenings.add("step 3"); },
      };
      for (const auto& step : steps) {
        if (!latch.run_unless_set(step)) return;
      }
    });
    first_began.get_future().wait();

    std::optional<test::CallThread> other;
    if (row.another_step_waiting) {
      other.emplace(
          [&] { latch.run_unless_set([&] { happenings.add("another thread's step"); }); });
      EXPECT_TRUE(other->comes_to_wait()) << "the other step did not wait for the first";
    }
    bool stop_began = false;
    std::optional<test::CallThread> stop(std::in_place, [&] {
      stop_began = latch.set_after([&] { happenings.add("the stop's first line"); });
    });
    EXPECT_TRUE(stop->comes_to_wait()) << "the stop did not wait for the step under way";
    EXPECT_FALSE(latch.is_set());

    release_first.set_value();
    stop.reset();
    runner.reset();
    other.reset();
    EXPECT_TRUE(stop_began);
    EXPECT_TRUE(latch.is_set());
    EXPECT_EQ(happenings.seen(),
              (std::vector<std::string>{"step 1 begins", "step 1 ends", "the stop's first line"}));
  }
}

}  // namespace
}  // namespace mp

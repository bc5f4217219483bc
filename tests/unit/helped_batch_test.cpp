#include "runtime/helped_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// Every item runs exactly once and has ended when the batch returns, whoever runs it: the
// caller alone, the caller with helpers, or the caller when the helpers' pool runs nothing.
TEST(HelpedBatch, EveryItemRunsOnceBeforeTheBatchReturns) {
  enum class PoolState { none, running, stopped };
  struct Row {
    const char* name;
    PoolState pool;
    std::size_t helpers;
    std::size_t count;
  };
  const Row rows[] = {
      {"no pool", PoolState::none, 3, 50},
      {"three helpers", PoolState::running, 3, 200},
      {"more helpers than items", PoolState::running, 8, 2},
      {"no helpers", PoolState::running, 0, 20},
      {"a stopped pool", PoolState::stopped, 3, 50},
      {"no items", PoolState::running, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockingPool pool(4);
    if (row.pool == PoolState::stopped) pool.drain();
    std::vector<std::atomic<int>> runs(row.count);
    std::atomic<int> running{0};
    run_helped_batch(row.pool == PoolState::none ? nullptr : &pool, row.helpers, row.count,
                     [&](std::size_t i) {
                       ++running;
                       std::this_thread::yield();
                       ++runs[i];
                       --running;
                     });
    EXPECT_EQ(running.load(), 0) << "an item still ran after the batch returned";
    for (std::size_t i = 0; i < row.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
  }
}

// Two items that each wait for the other to start: they end only when a helper runs one beside
// the caller. (The wait is bounded so that a batch run one item at a time fails, not hangs.)
TEST(HelpedBatch, HelpersRunItemsBesideTheCaller) {
  BlockingPool pool(2);
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<bool> met(2, false);
  std::vector<std::thread::id> threads(2);
  run_helped_batch(&pool, 1, 2, [&](std::size_t i) {
    threads[i] = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    met[i] = changed.wait_for(lock, 10s, [&] { return started == 2; });
  });
  EXPECT_TRUE(met[0]);
  EXPECT_TRUE(met[1]);
  EXPECT_NE(threads[0], threads[1]);
}

TEST(HelpedBatch, AFailingItemIsRethrownAfterTheOthersRan) {
  BlockingPool pool(4);
  std::vector<std::atomic<int>> runs(40);
  EXPECT_THROW(run_helped_batch(&pool, 3, runs.size(),
                                [&](std::size_t i) {
                                  ++runs[i];
                                  if (i == 7) throw std::runtime_error("item 7");
                                }),
               std::runtime_error);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
}

}  // namespace
}  // namespace mp

// Health reads the policy engine under its lock, but never waits long for it: while another
// operation keeps the engine, health answers with the engine's last verdict and says why.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/api_router.hpp"
#include "policy/policy_engine_handle.hpp"
#include "runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "support/policy_fixture.hpp"
#include "web/router.hpp"

namespace mp::engine_health_test {

using Json = nlohmann::ordered_json;

// A GET of health; a request outlives every routing of it still under way (the test's runtime).
const HttpRequest kHealthRequest{"GET", "/api/v1/system/health", {}, {}};

// The "state" and "reasons" of a health reply, or a note that none came in time.
Json health_of(asio::thread_pool& runtime, const Router& router) {
  auto reply = asio::co_spawn(runtime, router.route(kHealthRequest), asio::use_future);
  // Far beyond any bound health keeps: a health that waits for the engine never comes back.
  if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return "no answer while the engine was held";
  }
  auto routed = reply.get();
  if (!routed) return routed.error().message();
  const auto data = Json::parse(routed->body_text())["data"];
  return Json{{"state", data["state"]}, {"reasons", data["reasons"]}};
}

// Another operation that keeps the engine from its construction until release().
class EngineHeld {
 public:
  explicit EngineHeld(policy::PolicyEngineHandle& handle)
      : holder_([this, &handle] {
          handle.with_engine([this](policy::PolicyEngine&) {
            holding_.set_value();
            release_.get_future().wait();
          });
        }) {
    holding_.get_future().wait();
  }
  ~EngineHeld() { release(); }
  EngineHeld(const EngineHeld&) = delete;
  EngineHeld& operator=(const EngineHeld&) = delete;

  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  std::thread holder_;
};

TEST(EngineHealth, AnOperationHoldingTheEngineGetsTheLastVerdictWithItsReason) {
  test::TempDir dir;
  test::MemoryMapsState maps;
  auto engine = test::open_test_engine(dir.path(), maps);
  ASSERT_TRUE(engine.has_value());
  ASSERT_TRUE(
      test::plan_and_apply(
          **engine, test::mutation(0, "one", {test::rate_input("02:00:00:00:00:01", 800, 0)}))
          .has_value());
  auto handle = std::make_shared<policy::PolicyEngineHandle>(std::move(*engine));
  auto lane = std::make_shared<BlockingPool>(1);
  const auto router =
      build_api_router({}, std::chrono::steady_clock::now(), lane, handle, {}, lane, lane);
  asio::thread_pool runtime(1);

  const Json healthy = {{"state", "healthy"}, {"reasons", Json::array()}};
  const Json busy_first = {{"state", "healthy"}, {"reasons", {kPolicyEngineBusyReason}}};
  // Before health ever read the engine, the verdict of its opening stands.
  EngineHeld held(*handle);
  EXPECT_EQ(health_of(runtime, *router), busy_first);
  // Asked again while the operation still keeps the engine: the same answer.
  EXPECT_EQ(health_of(runtime, *router), busy_first);
  held.release();
  EXPECT_EQ(health_of(runtime, *router), healthy);

  // A verdict read from the engine is the one given while the engine is held next.
  maps.rate_limit.clear();
  const Json differ = {{"state", "degraded"}, {"reasons", {policy::kMapsDifferReason}}};
  EXPECT_EQ(health_of(runtime, *router), differ);
  EngineHeld again(*handle);
  EXPECT_EQ(health_of(runtime, *router),
            (Json{{"state", "degraded"},
                  {"reasons", {policy::kMapsDifferReason, kPolicyEngineBusyReason}}}));
  again.release();
  runtime.join();
}

}  // namespace mp::engine_health_test

#include "app/api_router.hpp"

#include <chrono>
#include <mutex>

#include "modules/module.hpp"
#include "policy/api/policy_routes.hpp"
#include "policy/policy_engine_handle.hpp"
#include "system/system_endpoints.hpp"
#include "web/router.hpp"

namespace mp {
namespace {

// How long health waits for the engine's lock, counted from when its holder took it: an
// ordinary operation is over by then, while one stuck on a disk (a flash chip in its flushes,
// a frozen file system) may keep it for minutes, and health must answer meanwhile.
constexpr auto kEnginePatience = std::chrono::milliseconds(250);

// The engine's verdict as health last read it. The engine was opened with its maps verified,
// so until health first reads it, that verdict is healthy.
struct LastEngineVerdict {
  std::mutex mutex;
  HealthVerdict verdict{"healthy", "ready", {}};
};

// Health's state, data plane and reasons from the engine; while another operation keeps the
// engine past the patience, its last verdict with a reason saying so.
HealthVerdict engine_health(policy::PolicyEngineHandle& engine, LastEngineVerdict& last) {
  auto health = engine.with_engine_within(kEnginePatience,
                                          [](policy::PolicyEngine& e) { return e.health(); });
  if (!health && health.error() == policy::PolicyEngineHandle::Refusal::busy) {
    std::lock_guard lock(last.mutex);
    HealthVerdict verdict = last.verdict;
    verdict.reasons.emplace_back(kPolicyEngineBusyReason);
    return verdict;
  }
  if (!health) return {"unavailable", "unavailable", {"policy engine lock is poisoned"}};
  HealthVerdict verdict{std::string(policy::to_text(health->data_plane)), "ready",
                        std::move(health->reasons)};
  std::lock_guard lock(last.mutex);
  last.verdict = verdict;
  return verdict;
}

}  // namespace

std::shared_ptr<const Router> build_api_router(
    std::vector<ServedModule> modules, std::chrono::steady_clock::time_point started_at,
    std::shared_ptr<BlockingPool> blocking_lane,
    std::shared_ptr<policy::PolicyEngineHandle> policy_engine,
    std::function<std::optional<std::string>()> interface_problem,
    std::shared_ptr<BlockingPool> health_lane, std::shared_ptr<BlockingPool> policy_lane,
    std::function<std::vector<std::string>()> module_problems) {
  auto system = std::make_shared<SystemState>();
  system->started_at = started_at;
  system->interface_problem = std::move(interface_problem);
  system->module_problems = std::move(module_problems);
  if (policy_engine) {
    system->policy_health = [policy_engine, last = std::make_shared<LastEngineVerdict>()] {
      return engine_health(*policy_engine, *last);
    };
  }
  std::vector<RouteGroup> groups;
  for (auto& module : modules) {
    system->modules.push_back(module.name);
    groups.push_back(std::move(module.routes));
  }

  // The policy routes come first; a policy path with another method is not a fixed route and
  // ends in the plain 404.
  std::vector<FixedRoute> fixed = policy::policy_routes(policy_engine, std::move(policy_lane));
  fixed.push_back(FixedRoute{
      .route =
          Route{.method = "GET",
                .path = "/api/v1/system/health",
                .blocking = policy_engine != nullptr,
                .handler = [system](const HttpRequest&) { return handle_system_health(*system); },
                .lane = std::move(health_lane)}});
  fixed.push_back(FixedRoute{.route = Route{.method = "GET",
                                            .path = "/api/v1/system/capabilities",
                                            .handler = [system](const HttpRequest&) {
                                              return handle_system_capabilities(*system);
                                            }}});
  return std::make_shared<const Router>(std::move(fixed), std::move(groups),
                                        std::move(blocking_lane));
}

std::vector<ServedModule> served_modules(const ModuleList& modules) {
  std::vector<ServedModule> served;
  for (const auto& module : modules) {
    served.push_back(ServedModule{std::string(module->name()), module->routes()});
  }
  return served;
}

}  // namespace mp

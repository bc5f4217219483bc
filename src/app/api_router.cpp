#include "app/api_router.hpp"

#include "modules/module.hpp"
#include "system/system_endpoints.hpp"
#include "web/router.hpp"

namespace mp {

std::shared_ptr<const Router> build_api_router(std::vector<ServedModule> modules,
                                               std::chrono::steady_clock::time_point started_at,
                                               std::shared_ptr<BlockingPool> blocking_lane) {
  auto system = std::make_shared<SystemState>();
  system->started_at = started_at;
  std::vector<RouteGroup> groups;
  for (auto& module : modules) {
    system->modules.push_back(module.name);
    groups.push_back(std::move(module.routes));
  }

  // The policy routes (GET /api/v1/policies, POST /api/v1/policies/{plan,apply,verify,
  // rollback}) join this table with the policy engine, with refuses_other_methods false: a
  // policy path with another method is not a fixed route and ends in the plain 404. Until then
  // their paths end there like any unknown path.
  std::vector<FixedRoute> fixed = {
      FixedRoute{.route = Route{.method = "GET",
                                .path = "/api/v1/system/health",
                                .handler =
                                    [system](const HttpRequest&) {
                                      return handle_system_health(*system);
                                    }}},
      FixedRoute{.route = Route{.method = "GET",
                                .path = "/api/v1/system/capabilities",
                                .handler =
                                    [system](const HttpRequest&) {
                                      return handle_system_capabilities(*system);
                                    }}},
  };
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

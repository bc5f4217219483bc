#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/module_list.hpp"
#include "web/route.hpp"

namespace mp {

class BlockingPool;
class Router;
namespace policy {
class PolicyEngineHandle;
}

// The routes one module serves, under the module's name.
struct ServedModule {
  std::string name;
  RouteGroup routes;
};

// The API of the daemon: the fixed /api/v1 routes (the policy routes on `policy_engine`, which
// is null when the daemon has no engine; health and capabilities, which report on `modules`
// and the engine and count uptime from `started_at`), then each module's group in list order.
// Health also reports `interface_problem` (absent without a data plane). Blocking handlers run
// on `blocking_lane`, health's on `health_lane` and the policy routes' on `policy_lane` when
// given: health never queues behind the other routes' work in a shared lane and waits for the
// engine's lock only within a bound (then it answers from the engine's last verdict), and the
// policy routes wait for the engine's lock (an apply flushes files for seconds on flash) on
// their own lane, never on the shared one. Health's last reasons are the modules' own, from
// `module_problems`.
std::shared_ptr<const Router> build_api_router(
    std::vector<ServedModule> modules, std::chrono::steady_clock::time_point started_at,
    std::shared_ptr<BlockingPool> blocking_lane,
    std::shared_ptr<policy::PolicyEngineHandle> policy_engine = nullptr,
    std::function<std::optional<std::string>()> interface_problem = {},
    std::shared_ptr<BlockingPool> health_lane = nullptr,
    std::shared_ptr<BlockingPool> policy_lane = nullptr,
    std::function<std::vector<std::string>()> module_problems = {});

// The reason health adds to the engine's last verdict while another operation keeps the engine
// (health does not wait for it).
inline constexpr std::string_view kPolicyEngineBusyReason =
    "policy engine is busy with an operation in progress; its state is as of its last check";

// The serial lanes of the health route and of the policy routes.
inline constexpr std::string_view kHealthLane = "health";
inline constexpr std::string_view kPolicyLane = "policy";

// Each module's name with its routes, in list order.
std::vector<ServedModule> served_modules(const ModuleList& modules);

}  // namespace mp

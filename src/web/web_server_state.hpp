#pragma once

#include <chrono>
#include <memory>

#include "modules/module_api_context.hpp"
#include "runtime/blocking.hpp"

namespace mp {

// What every connection task receives. Copying it is cheap: the module map is shared, and the
// stores inside it are shared handles anyway.
struct WebServerState {
  std::shared_ptr<const ModuleContextMap> modules;
  // Taken by start-up once the module contexts are built; health counts uptime from it.
  std::chrono::steady_clock::time_point started_at;
  // Where handlers that run commands, take the policy engine or write files do their work, so
  // the runtime workers never wait on them. Not owned; it outlives the runtime's tasks.
  BlockingPool* blocking_pool = nullptr;
};

}  // namespace mp

#pragma once

#include <asio/awaitable.hpp>

#include "modules/module_context.hpp"
#include "modules/module_kind.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/error.hpp"

namespace mp {

// Runs the module's loop until `shutdown` fires, then its stop work. The only error is a
// context that does not fit `kind` ("Module context type mismatch"); everything that goes
// wrong inside the loop is logged and the loop goes on.
asio::awaitable<Result<void>> run_module(ModuleKind kind, ModuleContext context,
                                         ShutdownNotifier& shutdown);

// The body of one module task as run orchestration spawns it: `run_module`, with its error
// logged as "Module start error: {}".
asio::awaitable<void> start_module_task(ModuleKind kind, ModuleContext context,
                                        ShutdownNotifier& shutdown);

}  // namespace mp

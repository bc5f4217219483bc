#include "modules/module_task.hpp"

#include <fmt/format.h>

#include "modules/traffic/traffic_task.hpp"
#include "utils/log.hpp"

namespace mp {

asio::awaitable<Result<void>> run_module(ModuleKind kind, ModuleContext context,
                                         ShutdownNotifier& shutdown) {
  if (kind_of(context) != kind) co_return fail("Module context type mismatch");
  if (auto* traffic = std::get_if<TrafficContext>(&context)) {
    co_await run_traffic_module(std::move(*traffic), shutdown);
    co_return Result<void>{};
  }
  // The DNS drain and the connection cycle are not part of this daemon yet: their contexts are
  // never built, so this is reached only by a caller that made one by hand.
  co_return fail(fmt::format("The {} module is not available", module_name(kind)));
}

asio::awaitable<void> start_module_task(ModuleKind kind, ModuleContext context,
                                        ShutdownNotifier& shutdown) {
  auto outcome = co_await run_module(kind, std::move(context), shutdown);
  if (!outcome) {
    logging::get(logging::kMonitor)->error("Module start error: {}", outcome.error().message());
  }
}

}  // namespace mp

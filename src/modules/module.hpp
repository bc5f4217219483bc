#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ebpf/counter_claims.hpp"
#include "modules/module_list.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/error.hpp"
#include "web/route.hpp"

namespace mp {

// One monitoring module of the daemon (traffic, dns, connection). The registry builds the
// enabled ones from the start-up services; start-up then initialises each, serves its routes
// and runs its loop in a task of its own until the stop. A module owns its state: the loop,
// the stop work and the route handlers all reach the same stores through the module.
class Module {
 public:
  virtual ~Module() = default;

  // The module's key in the API's "modules" list ("traffic", "dns", "connection").
  virtual std::string_view name() const = 0;

  // The one-time start-up work: fills the module's stores from the data directory and
  // creates what later writers expect. Start-up runs it on the general blocking lane, once,
  // before any route is served or loop runs; an error stops start-up.
  virtual Result<void> initialize() = 0;

  // The module's loop; every wait of it also ends at `stop`, and a pass in progress is
  // finished first. Once the stop wins, the module does its own stop work (saving what it keeps)
  // and returns. An error means the loop could not start ("Module start error: {}").
  virtual asio::awaitable<Result<void>> run(const ShutdownNotifier& stop) = 0;

  // The routes it serves, bound to its own state. Asked once, after initialize().
  virtual RouteGroup routes() const = 0;

  // What the module reports to health: a function that gives the reason the daemon is
  // degraded by the module now, none while it is well (an empty function: never). Asked once,
  // after initialize(); the function is called from any thread and never blocks.
  virtual std::function<std::optional<std::string>()> health_problem() const { return {}; }

  // After run() has returned: what its stop work could not save (data was lost), which makes
  // the orderly stop a failure (exit status 1); none when everything was saved.
  virtual std::optional<Error> stop_failure() const { return std::nullopt; }

  // The kernel counter table the module keeps, for the policy engine to claim the entries of
  // the MACs it gives a policy; none when the module keeps none. Asked once, after initialize().
  virtual std::shared_ptr<CounterClaims> counter_claims() const { return nullptr; }
};

}  // namespace mp

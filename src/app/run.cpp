#include "app/run.hpp"

#include "app/install_logger.hpp"
#include "app/run_modules.hpp"
#include "config/validate.hpp"
#include "engine_guard/conflict.hpp"
#include "engine_guard/lease.hpp"
#include "runtime/blocking.hpp"
#include "system/system_info.hpp"
#include "system/system_report.hpp"
#include "utils/interface_address.hpp"

// GCC 12 misreads Asio's coroutine frame allocator (its own operator new and delete) once
// this function holds enough awaits, and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mp {
namespace {

bool any_module_enabled(const Config& config) {
  return config.traffic.enable_traffic || config.dns.enable_dns ||
         config.connection.enable_connection;
}

}  // namespace

asio::awaitable<Result<void>> run(Options options) {
  // Commands and file reads of start-up run here, never on a runtime worker.
  // Shared with the tasks that outlive start-up (the IPv6 subnet watcher).
  auto pool = std::make_shared<BlockingPool>(2);
  auto& blocking = *pool;

  // Checks, before anything is logged: their errors reach only the "Error: " output.
  const auto interface =
      co_await run_blocking(blocking, [&] { return get_interface_ipv4(options.common.iface); });
  auto config = validate_options(options, interface);
  if (!config) co_return std::unexpected(config.error());

  install_logger(config->common.log_level);

  co_await run_blocking(blocking,
                        [&] { log_system_report(gather_system_info(interface), options); });

  if (!any_module_enabled(*config)) co_return fail(kNoModulesEnabled);

  // Only the kernel data plane competes with another engine; the connection module alone is
  // guarded by the watcher once running.
  const std::string& iface = config->common.iface;
  if (config->traffic.enable_traffic || config->dns.enable_dns) {
    if (auto conflict = detect_conflicting_engine(iface)) {
      co_return fail(fmt::format("refusing to attach: {}", format_conflict(*conflict)));
    }
  }
  auto lease = acquire_interface_lease(iface);
  if (!lease) co_return std::unexpected(lease.error());

  auto result = co_await run_modules(std::move(*config), std::move(*lease), pool);
  // Tasks that are never joined (the IPv6 watcher; after a failed start-up, every task already
  // spawned) may still have a command running on the pool. It has to end while the runtime it
  // reports back to still exists; the process ends right after this.
  blocking.drain();
  co_return result;
}

}  // namespace mp

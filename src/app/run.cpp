#include "app/run.hpp"

#include "app/install_logger.hpp"
#include "app/run_modules.hpp"
#include "config/validate.hpp"
#include "engine_guard/conflict.hpp"
#include "engine_guard/lease.hpp"
#include "runtime/blocking_lanes.hpp"
#include "system/system_info.hpp"
#include "system/system_report.hpp"
#include "utils/interface_address.hpp"

namespace mp {
namespace {

// Blocking work is mostly waiting (commands, disks, posts with short time-outs), so a few
// threads serve it whatever the core count.
constexpr std::size_t kGeneralLaneThreads = 4;

bool any_module_enabled(const Config& config) {
  return config.traffic.enable_traffic || config.dns.enable_dns ||
         config.connection.enable_connection;
}

// Everything of run but the lanes' end.
asio::awaitable<Result<void>> check_and_run(Options options, std::shared_ptr<BlockingLanes> lanes,
                                            std::vector<asio::any_io_executor> loops) {
  auto& blocking = lanes->general();
  // Checks, before anything is logged: their errors reach only the "Error: " output.
  const auto interface = co_await run_blocking(
      blocking, [&] { return get_interface_ipv4(*blocking.commands(), options.common.iface); });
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
    const auto conflict =
        co_await run_blocking(blocking, [&] { return detect_conflicting_engine(iface); });
    if (conflict) {
      co_return fail(fmt::format("refusing to attach: {}", format_conflict(*conflict)));
    }
  }
  // The lease's lock may wait on another starting instance.
  auto lease = co_await run_blocking(blocking, [&] { return acquire_interface_lease(iface); });
  if (!lease) co_return std::unexpected(lease.error());

  co_return co_await run_modules(std::move(*config), std::move(*lease), std::move(lanes),
                                 std::move(loops));
}

}  // namespace

asio::awaitable<Result<void>> run(Options options, std::vector<asio::any_io_executor> loops) {
  // The daemon's one set of blocking lanes: commands, file reads and the lease's lock of
  // start-up run there too, never on a runtime worker.
  auto lanes = std::make_shared<BlockingLanes>(kGeneralLaneThreads);
  auto result = co_await check_and_run(std::move(options), lanes, std::move(loops));
  // Work still on a lane (a command whose wait a stop abandoned; after a failed start-up, the
  // work of tasks that were never joined) reports back to this runtime, so it has to end while
  // the runtime exists; the process ends right after this.
  lanes->drain();
  co_return result;
}

}  // namespace mp

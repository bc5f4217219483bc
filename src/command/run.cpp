#include "command/run.hpp"

#include "command/install_logger.hpp"
#include "command/validate.hpp"
#include "system/system_info.hpp"
#include "system/system_report.hpp"
#include "utils/blocking.hpp"
#include "utils/interface_address.hpp"

namespace mp {
namespace {

bool any_module_enabled(const Options& options) {
  return options.traffic.enable_traffic || options.dns.enable_dns ||
         options.connection.enable_connection;
}

}  // namespace

asio::awaitable<Result<void>> run(Options options) {
  // Commands and file reads of start-up run here, never on a runtime worker.
  BlockingPool blocking(2);

  // Checks, before anything is logged: their errors reach only the "Error: " output.
  const auto interface =
      co_await run_blocking(blocking, [&] { return get_interface_ipv4(options.common.iface); });
  const auto settings = validate_options(options, interface);
  if (!settings) co_return std::unexpected(settings.error());

  install_logger(settings->log_level);

  co_await run_blocking(blocking,
                        [&] { log_system_report(gather_system_info(interface), options); });

  if (!any_module_enabled(options)) co_return fail(kNoModulesEnabled);

  co_return Result<void>{};
}

}  // namespace mp

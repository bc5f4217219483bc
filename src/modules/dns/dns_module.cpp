/*
 * Connects the DNS module to the module runtime. Initialisation runs initialize_dns on the shared
 * context. The run coroutine is given the drain and storage lanes, and the routes are served over
 * the storage lane. A failed stop is stored under a mutex instead of being returned, so run ends
 * in success and stop_failure reports the error afterwards.
 */
#include "modules/dns/dns_module.hpp"

#include <asio/post.hpp>

#include "modules/dns/api/dns_routes.hpp"
#include "modules/dns/dns_task.hpp"

namespace mp {

DnsModule::DnsModule(std::shared_ptr<DnsContext> context, std::shared_ptr<BlockingLanes> lanes)
    : context_(std::move(context)), lanes_(std::move(lanes)) {}

Result<void> DnsModule::initialize() {
  return initialize_dns(*context_);
}

asio::awaitable<Result<void>> DnsModule::run(const ShutdownNotifier& stop) {
  auto stopped = co_await run_dns_module(context_, lanes_->serial(kDrainLane),
                                         lanes_->serial(kStorageLane), stop);
  if (!stopped) {
    std::lock_guard lock(stop_failure_mutex_);
    stop_failure_ = std::move(stopped.error());
  }
  co_return Result<void>{};
}

std::optional<Error> DnsModule::stop_failure() const {
  std::lock_guard lock(stop_failure_mutex_);
  return stop_failure_;
}

RouteGroup DnsModule::routes() const {
  // This aliasing shared_ptr points at the storage lane but shares ownership of the whole lanes
  // object, so the lane lives as long as any route that holds it.
  return dns_routes(context_, std::shared_ptr<BlockingPool>(lanes_, &lanes_->serial(kStorageLane)));
}

std::shared_ptr<DnsDeviceDirectory> make_dns_device_directory(std::shared_ptr<BlockingLanes> lanes,
                                                              DnsDeviceDirectory::Sources sources) {
  auto schedule = [lanes](std::function<void()> work) {
    asio::post(lanes->serial(DnsModule::kDeviceLane).executor(), std::move(work));
  };
  // A table that cannot be read leaves the one before it in place (see DnsDeviceDirectory).
  if (!sources.ipv4) {
    // A failed collection becomes nullopt instead of an empty map, which marks the table as
    // unreadable rather than as having no devices.
    sources.ipv4 = [running = lanes->commands()]() -> std::optional<IpMacMap> {
      auto map = collect_ip_mac_map(*running);
      if (!map) return std::nullopt;
      return std::move(*map);
    };
  }
  if (!sources.ipv6) {
    sources.ipv6 = [running = lanes->commands()] { return collect_ipv6_neighbor_map(*running); };
  }
  return std::make_shared<DnsDeviceDirectory>(std::move(sources), std::move(schedule));
}

}  // namespace mp

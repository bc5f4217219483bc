#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "modules/dns/dns_context.hpp"
#include "modules/module.hpp"
#include "runtime/blocking_lanes.hpp"

namespace mp {

// The DNS module: drains the kernel's DNS captures every 10 ms into the capped query store,
// saves the store with --dns-enable-storage, and serves /api/dns over the same store.
class DnsModule final : public Module {
 public:
  // The drain decodes on a lane of its own, so it never waits behind a save, a command or a
  // handler holding the general lane; saves go to a second lane, in order.
  static constexpr std::string_view kDrainLane = "dns drain";
  static constexpr std::string_view kStorageLane = "dns storage";
  // The device tables are rebuilt on a third: the records wait for each rebuild, so it must
  // not queue behind the handlers and posts that hold the general lane.
  static constexpr std::string_view kDeviceLane = "dns devices";

  DnsModule(std::shared_ptr<DnsContext> context, std::shared_ptr<BlockingLanes> lanes);

  std::string_view name() const override { return "dns"; }
  Result<void> initialize() override;
  asio::awaitable<Result<void>> run(const ShutdownNotifier& stop) override;
  RouteGroup routes() const override;
  std::optional<Error> stop_failure() const override;

  const std::shared_ptr<DnsContext>& context() const { return context_; }

 private:
  std::shared_ptr<DnsContext> context_;
  std::shared_ptr<BlockingLanes> lanes_;
  mutable std::mutex stop_failure_mutex_;
  std::optional<Error> stop_failure_;
};

// The device directory of the DNS records, rebuilding its tables on the DNS module's device
// lane of `lanes`, from `sources` where given, else from the commands run through `lanes`.
std::shared_ptr<DnsDeviceDirectory> make_dns_device_directory(
    std::shared_ptr<BlockingLanes> lanes, DnsDeviceDirectory::Sources sources = {});

}  // namespace mp

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"

namespace mp {

// The versions of every store the live device list is rendered from (see VersionedMutex).
struct DeviceListVersions {
  std::uint64_t devices = 0;
  std::uint64_t bridge_ports = 0;
  std::uint64_t wifi_channels = 0;
  std::uint64_t wireless_clients = 0;
  std::uint64_t wired_clients = 0;
  std::uint64_t hostname_bindings = 0;

  bool operator==(const DeviceListVersions&) const = default;
};

// Needs the device manager and the hostname bindings.
DeviceListVersions device_list_versions(const TrafficContext& traffic);

// The body of the live device list, rendered once per change of the stores it reads and then
// served as the same immutable bytes to every request until one of them changes (the list
// changes at most about once a second: the traffic cycle, the device refresh, binding edits).
// A store changed during a render leaves the entry tagged with the versions read before it, so
// the next request renders again: an entry is never newer than its versions say, nor older.
class DeviceListCache {
 public:
  explicit DeviceListCache(std::shared_ptr<const TrafficContext> traffic)
      : traffic_(std::move(traffic)) {}

  // The rendered body while no store it was rendered from has changed since; null otherwise.
  // Takes no store's lock, so it never waits behind a file write.
  std::shared_ptr<const std::string> current() const;

  // The current body, rendered now when the stored one is stale. One render at a time: callers
  // that waited for it take its result when it is still current.
  Result<std::shared_ptr<const std::string>> get();

 private:
  std::shared_ptr<const std::string> current_for(const DeviceListVersions& versions) const;

  std::shared_ptr<const TrafficContext> traffic_;
  std::mutex render_mutex_;
  mutable std::mutex entry_mutex_;
  bool rendered_ = false;
  DeviceListVersions versions_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace mp

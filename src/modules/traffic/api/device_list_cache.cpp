/*
 * Caches the rendered live device list, keyed by the versions of the six stores it reads.
 * current() compares fresh versions with the stored ones under entry_mutex_ alone. get() falls
 * back to rendering under render_mutex_, and rechecks first so that callers queued behind one
 * render reuse its result. entry_mutex_ guards rendered_, versions_ and body_, and render_mutex_
 * lets only one render run at a time.
 */
#include "modules/traffic/api/device_list_cache.hpp"

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_devices.hpp"

namespace mp {

DeviceListVersions device_list_versions(const TrafficContext& traffic) {
  const DeviceManager& manager = *traffic.device_manager;
  return {.devices = manager.devices.version(),
          .bridge_ports = manager.bridge_ports.version(),
          .wifi_channels = manager.wifi_channels.version(),
          .wireless_clients = manager.wireless_clients.version(),
          .wired_clients = manager.wired_clients.version(),
          .hostname_bindings = traffic.hostname_bindings->mutex.version()};
}

std::shared_ptr<const std::string> DeviceListCache::current_for(
    const DeviceListVersions& versions) const {
  std::lock_guard lock(entry_mutex_);
  // rendered_ stops the initial versions_ from matching before any body exists.
  if (rendered_ && versions_ == versions) return body_;
  return nullptr;
}

std::shared_ptr<const std::string> DeviceListCache::current() const {
  if (!traffic_->device_manager || !traffic_->hostname_bindings) return nullptr;
  return current_for(device_list_versions(*traffic_));
}

Result<std::shared_ptr<const std::string>> DeviceListCache::get() {
  if (!traffic_->device_manager || !traffic_->hostname_bindings) {
    return fail("traffic stores are not available");
  }
  if (auto body = current()) return body;
  std::lock_guard render(render_mutex_);
  // The versions are read before the stores are: a change that lands during the render moves
  // a version past the one recorded here.
  const DeviceListVersions versions = device_list_versions(*traffic_);
  // Another caller may have rendered while this one waited. If its versions still match, its body
  // is reused.
  if (auto body = current_for(versions)) return body;
  auto rendered = render_live_device_list(*traffic_);
  // A failed render leaves the previous entry untouched.
  if (!rendered) return std::unexpected(rendered.error());
  auto body = std::make_shared<const std::string>(std::move(*rendered));
  // Only the swap takes entry_mutex_, so current() never waits for a render.
  std::lock_guard lock(entry_mutex_);
  rendered_ = true;
  versions_ = versions;
  body_ = body;
  return body;
}

}  // namespace mp

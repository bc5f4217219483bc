/*
 * Picks the IPv4 address and hostname shown for a device, each taken from its first available
 * source.
 */
#include "device/shown_identity.hpp"

namespace mp {

std::optional<Ipv4Address> shown_ipv4(const Device& device) {
  if (device.current_ipv4) return device.current_ipv4;
  // The history's back element is taken as the most recent former address.
  if (!device.ipv4_history.empty()) return device.ipv4_history.back();
  return std::nullopt;
}

std::string shown_hostname(const Device& device,
                           const std::map<MacAddress, std::string>& bound_names) {
  if (!device.hostname.empty()) return device.hostname;
  if (const auto bound = bound_names.find(device.mac); bound != bound_names.end()) {
    return bound->second;
  }
  return {};
}

}  // namespace mp

#include "app/initialize_data_plane.hpp"

#include <fcntl.h>

#include <cerrno>

#include <asio/this_coro.hpp>

#include "ebpf/attach_data_plane.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/ipv6_watcher.hpp"
#include "ebpf/subnet_maps.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// A typed array view of a map taken out of the object; anything but an array of the
// expected sizes is an error.
template <typename V>
Result<MapView<std::uint32_t, V>> take_array(const EbpfObject& object, std::string_view name) {
  auto info = object.map_info(name);
  if (!info) return std::unexpected(info.error());
  if (info->type != BPF_MAP_TYPE_ARRAY) {
    return fail(fmt::format("map {} is not an array", name));
  }
  return object.map<std::uint32_t, V>(name);
}

// An own descriptor of a map, so its holder does not depend on the object's lifetime.
Result<OwnedFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  return OwnedFd(copy);
}

Result<void> write_module_flags(const EbpfObject& object, const Config& options) {
  const auto log = logging::get(logging::kCommand);
  log->info("Configuring module enable flags...");
  if (!object.map_info(kModFlagsMap)) return fail("Cannot find WEMB_MOD_FLAGS map");
  auto flags = take_array<std::uint8_t>(object, kModFlagsMap);
  if (!flags) return std::unexpected(flags.error());
  const bool traffic = options.traffic.enable_traffic;
  const bool dns = options.dns.enable_dns;
  if (auto r = flags->update(0, traffic ? 1 : 0); !r) return r;
  log->info("Traffic module enabled: {}", traffic);
  if (auto r = flags->update(1, dns ? 1 : 0); !r) return r;
  log->info("DNS module enabled: {}", dns);
  return {};
}

}  // namespace

asio::awaitable<Result<DataPlane>> initialize_data_plane(const Config& options,
                                                         const InterfaceInfo& info,
                                                         std::shared_ptr<BlockingPool> blocking,
                                                         std::shared_ptr<ShutdownNotifier> notifier,
                                                         asio::any_io_executor watcher_loop) {
  DataPlane plane;
  const bool traffic = options.traffic.enable_traffic;
  const bool dns = options.dns.enable_dns;
  if (!traffic && !dns) co_return plane;

  auto attached =
      co_await load_and_attach_data_plane(options.common.iface, options.common.tc, blocking);
  if (!attached) co_return std::unexpected(attached.error());
  const EbpfObject& object = attached->object;
  std::set<std::string, std::less<>> taken;
  const auto log = logging::get(logging::kCommand);
  std::optional<OwnedFd> watcher_map;

  if (traffic) {
    log->info("Configuring subnet info maps for traffic module...");
    auto ipv4 = take_array<Ipv4SubnetEntry>(object, kIpv4NetMap);
    if (!ipv4) co_return std::unexpected(ipv4.error());
    taken.emplace(kIpv4NetMap);
    const Ipv4SlotWriter write_ipv4 = [&](std::uint32_t slot, const Ipv4SubnetEntry& entry) {
      return ipv4->update(slot, entry);
    };
    if (auto r =
            configure_ipv4_subnets(write_ipv4, info, options.traffic.traffic_additional_subnets);
        !r) {
      co_return std::unexpected(r.error());
    }

    auto ipv6 = take_array<Ipv6SubnetEntry>(object, kIpv6NetMap);
    if (!ipv6) co_return std::unexpected(ipv6.error());
    taken.emplace(kIpv6NetMap);
    const Ipv6SlotWriter write_ipv6 = [&](std::uint32_t slot, const Ipv6SubnetEntry& entry) {
      return ipv6->update(slot, entry);
    };
    if (auto r = configure_ipv6_subnets(write_ipv6, info.ipv6); !r) {
      co_return std::unexpected(r.error());
    }
    auto duplicated = duplicate(ipv6->fd());
    if (!duplicated) co_return std::unexpected(duplicated.error());
    watcher_map = std::move(*duplicated);
  }

  if (auto r = write_module_flags(object, options); !r) co_return std::unexpected(r.error());
  taken.emplace(kModFlagsMap);

  if (dns) {
    log->info("Acquiring DNS RingBuf map...");
    auto ring = object.ring_buffer_fd(kDnsDataMap);
    if (!ring) {
      co_return fail(
          "Cannot find WEMB_DNS_DATA map. Make sure DNS eBPF programs are loaded correctly.");
    }
    auto owned = duplicate(*ring);
    if (!owned) co_return std::unexpected(owned.error());
    plane.dns_ring_buffer = std::move(*owned);
    taken.emplace(kDnsDataMap);
  }

  plane.ebpf =
      std::make_shared<SharedEbpf>(std::move(attached->object), std::move(attached->ingress),
                                   std::move(attached->egress), std::move(taken));
  // Spawned last: no step after it can fail, so a failed start never leaves it running
  // without a handle to join.
  if (watcher_map) {
    plane.ipv6_watcher =
        spawn_task(std::move(watcher_loop), "IPv6 subnet watcher",
                   watch_ipv6_addresses(std::move(*watcher_map), options.common.iface, info.ipv6,
                                        blocking, notifier));
  }
  co_return plane;
}

}  // namespace mp

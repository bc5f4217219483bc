/*
 * Loads and attaches the kernel programs when the traffic or DNS module is on, then fills their
 * configuration maps and wraps everything in the shared data plane handle. Subnet maps are written
 * first, then the module switches, then the DNS ring buffer is taken; each map taken is named in a
 * set handed to the shared handle. The descriptors that outlive start-up are duplicated: one for
 * the IPv6 prefix watcher, two for the interface watch that rewrites the subnets when the
 * interface is recreated. Both watch tasks are spawned only once no later step can fail.
 */
#include "app/initialize_data_plane.hpp"

#include <fcntl.h>
#include <net/if.h>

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
  // A lookup failure is passed on unchanged; only the type check adds its own message.
  auto info = object.map_info(name);
  if (!info) return std::unexpected(info.error());
  if (info->type != BPF_MAP_TYPE_ARRAY) {
    return fail(fmt::format("map {} is not an array", name));
  }
  return object.map<std::uint32_t, V>(name);
}

// An own descriptor of a map, so its holder does not depend on the object's lifetime.
Result<OwnedFd> duplicate(int fd) {
  // F_DUPFD_CLOEXEC sets close-on-exec on the copy, so it is not inherited across an exec in a
  // child process.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  return OwnedFd(copy);
}

Result<void> write_module_flags(const EbpfObject& object, const Config& options) {
  const auto log = logging::get(logging::kCommand);
  log->info("Configuring module enable flags...");
  // Checked first so a missing map gets this named message instead of the generic lookup error.
  if (!object.map_info(kModFlagsMap)) return fail("Cannot find WEMB_MOD_FLAGS map");
  auto flags = take_array<std::uint8_t>(object, kModFlagsMap);
  if (!flags) return std::unexpected(flags.error());
  const bool traffic = options.traffic.enable_traffic;
  const bool dns = options.dns.enable_dns;
  // Slot 0 is the traffic switch and slot 1 the DNS switch; the kernel side treats any nonzero
  // byte as on and a missing entry as off.
  if (auto r = flags->update(0, traffic ? 1 : 0); !r) return r;
  log->info("Traffic module enabled: {}", traffic);
  if (auto r = flags->update(1, dns ? 1 : 0); !r) return r;
  log->info("DNS module enabled: {}", dns);
  return {};
}

// The subnet maps of the traffic module, kept to rewrite them for a recreated interface.
struct SubnetMapFds {
  OwnedFd ipv4;
  OwnedFd ipv6;
};

InterfaceWatchIo interface_watch_io(const Config& options, std::weak_ptr<SharedEbpf> ebpf,
                                    ResolvedBackend backend,
                                    std::shared_ptr<const SubnetMapFds> subnet_maps,
                                    std::shared_ptr<RunningCommands> running,
                                    const std::shared_ptr<const ShutdownNotifier>& notifier) {
  // Copied out of the options so the callbacks below hold their own values and not a reference to
  // the caller's config.
  const auto iface = options.common.iface;
  const auto tc = options.common.tc;
  const auto additional = options.traffic.traffic_additional_subnets;
  const UnlessStopping unless_stopping =
      [stop = notifier->latch()](const std::function<void()>& step) {
        return stop.run_unless_set(step);
      };
  return InterfaceWatchIo{
      .index_of =
          [](const std::string& name) { return static_cast<int>(::if_nametoindex(name.c_str())); },
      .read_info =
          [running](const std::string& name) { return read_interface_info(*running, name); },
      .write_subnets = [subnet_maps, additional](const InterfaceInfo& info) -> Result<void> {
        // Null when the traffic module is off: there are no subnet maps to rewrite, and that
        // counts as success.
        if (!subnet_maps) return {};
        // The views are built over the duplicated descriptors on each call, with the same names
        // and slot count as at start-up.
        const MapView<std::uint32_t, Ipv4SubnetEntry> ipv4(subnet_maps->ipv4.get(),
                                                           std::string(kIpv4NetMap), kSubnetSlots);
        const MapView<std::uint32_t, Ipv6SubnetEntry> ipv6(subnet_maps->ipv6.get(),
                                                           std::string(kIpv6NetMap), kSubnetSlots);
        const Ipv4SlotWriter write_ipv4 = [&](std::uint32_t slot, const Ipv4SubnetEntry& entry) {
          return ipv4.update(slot, entry);
        };
        const Ipv6SlotWriter write_ipv6 = [&](std::uint32_t slot, const Ipv6SubnetEntry& entry) {
          return ipv6.update(slot, entry);
        };
        // IPv4 is written before IPv6; an IPv4 failure returns before any IPv6 slot is touched.
        if (auto r = configure_ipv4_subnets(write_ipv4, info, additional); !r) return r;
        return configure_ipv6_subnets(write_ipv6, info.ipv6);
      },
      .attach = [ebpf, backend, tc, iface,
                 unless_stopping](int ifindex) -> Result<std::vector<TcHook>> {
        // The weak reference fails here once the last strong holder has released the data plane,
        // so a late interface event cannot reattach released programs.
        const auto shared = ebpf.lock();
        if (!shared) return fail("the data plane is released");
        const ProgramLookup programs = [&shared](std::string_view name) {
          return shared->program(name);
        };
        // The programs are attached again to the new interface index under the shared handle's
        // reattach, with each step subject to the stop check.
        return shared->reattach([&](DataPlaneHooks& hooks) {
          return attach_programs_again(programs, backend, tc, hooks, ifindex, unless_stopping);
        });
      },
      .missing_hooks = [ebpf]() -> Result<std::vector<TcHook>> {
        const auto shared = ebpf.lock();
        if (!shared) return fail("the data plane is released");
        return shared->missing_hooks();
      },
      .hooks_blocked = [backend,
                        iface](int ifindex) { return hooks_blocked(backend, iface, ifindex); },
      .unless_stopping = unless_stopping,
  };
}

}  // namespace

asio::awaitable<Result<DataPlane>> initialize_data_plane(const Config& options,
                                                         const InterfaceInfo& info,
                                                         std::shared_ptr<BlockingPool> blocking,
                                                         std::shared_ptr<ShutdownNotifier> notifier,
                                                         LoopPlacer& place) {
  DataPlane plane;
  const bool traffic = options.traffic.enable_traffic;
  const bool dns = options.dns.enable_dns;
  // With both modules off nothing is loaded and the plane stays empty, with no watchers.
  if (!traffic && !dns) co_return plane;

  auto attached = co_await load_and_attach_data_plane(options.common.iface, options.common.tc,
                                                      blocking, notifier);
  if (!attached) co_return std::unexpected(attached.error());
  const EbpfObject& object = attached->object;
  // The map names start-up takes, in the order the steps below take them.
  std::set<std::string, std::less<>> taken;
  const auto log = logging::get(logging::kCommand);
  std::optional<OwnedFd> watcher_map;
  std::shared_ptr<SubnetMapFds> subnet_maps;

  if (traffic) {
    log->info("Configuring subnet info maps for traffic module...");
    auto ipv4 = take_array<Ipv4SubnetEntry>(object, kIpv4NetMap);
    if (!ipv4) co_return std::unexpected(ipv4.error());
    taken.emplace(kIpv4NetMap);
    // The writer refers to the local view by reference and is used only within this block.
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
    // Three copies: one goes to the IPv6 watcher, and the other two are the interface watch's own
    // pair, so each holder closes only its own descriptor.
    auto duplicated = duplicate(ipv6->fd());
    if (!duplicated) co_return std::unexpected(duplicated.error());
    watcher_map = std::move(*duplicated);
    auto ipv4_copy = duplicate(ipv4->fd());
    if (!ipv4_copy) co_return std::unexpected(ipv4_copy.error());
    auto ipv6_copy = duplicate(ipv6->fd());
    if (!ipv6_copy) co_return std::unexpected(ipv6_copy.error());
    subnet_maps = std::make_shared<SubnetMapFds>(std::move(*ipv4_copy), std::move(*ipv6_copy));
  }

  // BPF array entries start zeroed and a zero switch means off, so the attached programs ignore
  // traffic until this write, by which time the subnets are already in place.
  if (auto r = write_module_flags(object, options); !r) co_return std::unexpected(r.error());
  taken.emplace(kModFlagsMap);

  if (dns) {
    log->info("Acquiring DNS RingBuf map...");
    // Only the ring buffer's descriptor is kept; it is duplicated below so the plane owns its own
    // copy.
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

  // Read before the object and hooks are moved into the shared handle.
  const int ifindex = attached->hooks.ifindex();
  const auto backend = attached->backend;
  // The shared handle takes over the object, the hooks and the names of the maps already taken.
  plane.ebpf = std::make_shared<SharedEbpf>(std::move(attached->object), std::move(attached->hooks),
                                            std::move(taken));
  // The watch holds the data plane weakly: the programs still come off the hooks with the last
  // reference that start-up and the modules hold.
  plane.interface_watch = std::make_shared<InterfaceWatch>(
      options.common.iface, ifindex,
      interface_watch_io(options, plane.ebpf, backend, std::move(subnet_maps), blocking->commands(),
                         notifier));
  // Spawned last: no step after it can fail, so a failed start never leaves it running
  // without a handle to join.
  if (watcher_map) {
    // Set only when the traffic module is on, since the watcher descriptor comes from the traffic
    // block.
    plane.ipv6_watcher =
        spawn_task(place.next(), "IPv6 subnet watcher",
                   watch_ipv6_addresses(std::move(*watcher_map), options.common.iface, info.ipv6,
                                        blocking, notifier));
  }
  // Runs on the next loop the placer hands out, holding the watch strongly while the watch holds
  // the data plane only weakly.
  plane.interface_watcher = spawn_task(place.next(), "interface watch",
                                       watch_interface(plane.interface_watch, blocking, notifier));
  co_return plane;
}

}  // namespace mp

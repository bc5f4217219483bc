#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/ip_address.hpp"
#include "utils/ip_mac_map.hpp"
#include "utils/mac.hpp"

namespace mp {

// The LAN's IPv6 addresses by MAC: neighbours and the router's own interfaces.
using Ipv6NeighborMap = std::map<MacAddress, std::vector<Ipv6Address>>;

// Builds the map from the output of `ip -6 neigh show` and `ip -6 addr show`; own addresses
// (link-local included, ::1 left out) take the MAC of their interface through `read_mac`.
// Lines that do not parse are left out.
Ipv6NeighborMap build_ipv6_neighbor_map(std::string_view neigh_output, std::string_view addr_output,
                                        const InterfaceMacReader& read_mac);

// Runs the two commands (entered in `running`) and builds the map; MACs come from
// /sys/class/net. Blocks. A command that cannot be started contributes nothing; one cut short
// (its time limit, the daemon's stop) gives no map: a listing cut short must not pass for a
// LAN without devices.
std::optional<Ipv6NeighborMap> collect_ipv6_neighbor_map(RunningCommands& running);

// A family's table as one build left it. `started` is when the build began: the table knows
// every neighbour that existed then.
template <typename Map>
struct BuiltDeviceTable {
  Map map;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point fresh_until;  // a known address refreshes it after this
};

// The tables as they stood at one moment: a record held for its device and a new record are
// judged against the same snapshot, so a table that lands in between cannot put a response
// before its held query.
struct DeviceTables {
  std::shared_ptr<const BuiltDeviceTable<IpMacMap>> ipv4;         // none before the first build
  std::shared_ptr<const BuiltDeviceTable<Ipv6NeighborMap>> ipv6;  // likewise
  std::uint64_t landed = 0;  // builds landed so far, of both families
};

// What the tables say of an address.
struct DeviceAnswer {
  std::optional<MacAddress> mac;
  // False: the address is unknown and no table whose build began at or after the capture has
  // landed yet.
  bool answered = true;
};

// The MAC of a LAN address, for the DNS records' device, from tables rebuilt on the blocking lane
// so that the ring-buffer drain never waits on `ip`. The rule, for a record captured at time t:
//   - an address the family's last table knows is answered from it at once, even when that table
//     is older than its 5 s lifetime (a newer one is then built beside it);
//   - an unknown address is answered by the first table whose build started at t or later,
//     whatever that build took: it read the neighbours after the record was captured, so it
//     knows every one that existed then (a device becomes a neighbour when the router first
//     answers it, so a first response is captured after its entry exists and finds it there);
//   - one build per family at a time, and builds start at most once per `min_rebuild_gap`, so a
//     stream of addresses that never become neighbours (a routed subnet behind a LAN host) costs
//     one build a second instead of one per record. A build wanted meanwhile starts when the
//     gap has passed (`start_due_builds`, which the drain calls at every tick) and answers every
//     record held until then.
// A build whose source fails keeps the table it had and still counts as a build: the records
// waiting for it are answered by what the table knew. Made shared: a scheduled build holds it
// weakly, and builds while it lives.
class DnsDeviceDirectory : public std::enable_shared_from_this<DnsDeviceDirectory> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Sources {
    // None: the table could not be read (a command that failed or was cut short).
    std::function<std::optional<IpMacMap>()> ipv4;
    std::function<std::optional<Ipv6NeighborMap>()> ipv6;
    std::function<TimePoint()> now = std::chrono::steady_clock::now;
    std::chrono::milliseconds min_rebuild_gap = std::chrono::seconds(1);
  };
  using Schedule = std::function<void(std::function<void()>)>;
  static constexpr std::chrono::seconds kLifetime{5};

  DnsDeviceDirectory(Sources sources, Schedule schedule)
      : sources_(std::move(sources)), schedule_(std::move(schedule)) {}

  // Builds both tables now, on the caller's thread (start-up, off the runtime).
  void refresh_blocking();

  // The clock of capture times and build starts.
  TimePoint now() const { return sources_.now(); }

  // The tables as they stand.
  DeviceTables tables() const;

  // What `tables` say of the address of a record captured at `captured`: IPv4 dotted text (at
  // most 15 characters) through the IPv4 table, else IPv6 text through the first entry, in MAC
  // order, that lists the address; any other text has no device. Never waits and never runs a
  // command.
  static DeviceAnswer answer(const DeviceTables& tables, std::string_view ip, TimePoint captured);

  // answer(), and the build the answer calls for: one that starts at `captured` or later when
  // there is no answer yet, a fresh one when the known address came from an expired table.
  DeviceAnswer find(const DeviceTables& tables, std::string_view ip, TimePoint captured);

  // Starts the builds that are wanted and due; with `now_or_never`, also those the gap still
  // holds back (the stop, which cannot wait for it).
  void start_due_builds(bool now_or_never = false);

  // Waits until a build lands after the `landed` count a snapshot gave, or until `deadline`
  // (real time); returns whether one landed.
  bool wait_for_landing(std::uint64_t landed, TimePoint deadline) const;

 private:
  enum class Kind { none, ipv4, ipv6 };
  struct Address {
    Kind kind = Kind::none;
    Ipv4Address v4{};
    Ipv6Address v6{};
  };
  struct BuildState {
    bool wanted = false;                     // a build is wanted that has not been scheduled yet
    bool building = false;                   // a build is scheduled or running
    std::optional<TimePoint> running_since;  // the start of the build running now
    std::optional<TimePoint> last_start;     // the start of the latest build
  };
  static Address parse(std::string_view ip);
  BuildState& state_of(Kind kind) { return kind == Kind::ipv4 ? ipv4_state_ : ipv6_state_; }
  // Asks for a build that starts at `captured` or later; none: any build scheduled or running
  // will do.
  void want_build(Kind kind, std::optional<TimePoint> captured);
  void rebuild(Kind kind);

  Sources sources_;
  Schedule schedule_;
  mutable std::mutex mutex_;
  mutable std::condition_variable landed_cv_;
  DeviceTables tables_;
  BuildState ipv4_state_;
  BuildState ipv6_state_;
};

}  // namespace mp

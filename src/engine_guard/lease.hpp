#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

inline constexpr std::string_view kLeaseDirectory = "/var/run/marrowtide-pellmoray";

// The held claim on one interface: the lease file's path and the token written into it.
// Holding it says that no live instance of this program runs on the interface, so whatever one
// left there (the netlink filters of a killed run) is the holder's to clear away.
// Move-only; released exactly once, by `release_interface_lease` or, on any other way out,
// by the destructor, so no exit path leaves our file behind.
class InterfaceLease {
 public:
  InterfaceLease(InterfaceLease&& other) noexcept;
  InterfaceLease& operator=(InterfaceLease&& other) noexcept;
  InterfaceLease(const InterfaceLease&) = delete;
  InterfaceLease& operator=(const InterfaceLease&) = delete;
  ~InterfaceLease();

  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }

 private:
  friend Result<InterfaceLease> acquire_interface_lease_in(const std::filesystem::path&,
                                                           std::string_view,
                                                           const std::function<bool()>&);
  friend void release_interface_lease(InterfaceLease);
  InterfaceLease(std::filesystem::path path, std::string token)
      : path_(std::move(path)), token_(std::move(token)) {}
  void release() noexcept;

  std::filesystem::path path_;
  std::string token_;
};

// "<directory>/<iface>.lease"
std::filesystem::path lease_path(const std::filesystem::path& directory, std::string_view iface);

// Takes the lease of `iface` under the lease directory. A file whose process is a live instance
// of this program (from whatever file it runs, see may_run_this_program) is refused. A file
// left by a process that no longer exists, by a process that now runs another program, or by
// this very process id (a pid namespace reuses low pids after an unclean stop), is stale and
// replaced. While another start holds the lock under which leases are judged, the call waits,
// and gives up with an error once `stopping` (when given) says the daemon is stopping.
Result<InterfaceLease> acquire_interface_lease(std::string_view iface,
                                               const std::function<bool()>& stopping = {});
Result<InterfaceLease> acquire_interface_lease_in(const std::filesystem::path& directory,
                                                  std::string_view iface,
                                                  const std::function<bool()>& stopping = {});

// Removes the lease file only while it still carries our token; never fails.
void release_interface_lease(InterfaceLease lease);

}  // namespace mp

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

inline constexpr std::string_view kLeaseDirectory = "/var/run/marrowtide-pellmoray";

// The held claim on one interface: the lease file's path and the token written into it.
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
  // Whether a lease left by a holder that is gone was replaced to take this one. Only then may
  // what such a holder left on the interface be cleared away: netlink filters outlive a killed
  // daemon, while a live one holds its lease.
  bool replaced_stale() const { return replaced_stale_; }

 private:
  friend Result<InterfaceLease> acquire_interface_lease_in(const std::filesystem::path&,
                                                           std::string_view);
  friend void release_interface_lease(InterfaceLease);
  InterfaceLease(std::filesystem::path path, std::string token, bool replaced_stale)
      : path_(std::move(path)), token_(std::move(token)), replaced_stale_(replaced_stale) {}
  void release() noexcept;

  std::filesystem::path path_;
  std::string token_;
  bool replaced_stale_ = false;
};

// "<directory>/<iface>.lease"
std::filesystem::path lease_path(const std::filesystem::path& directory, std::string_view iface);

// Takes the lease of `iface` under the lease directory. A file whose process is a live instance
// of this program (from whatever file it runs, see may_run_this_program) is refused. A file
// left by a process that no longer exists, by a process that now runs another program, or by
// this very process id (a pid namespace reuses low pids after an unclean stop), is stale and
// replaced.
Result<InterfaceLease> acquire_interface_lease(std::string_view iface);
Result<InterfaceLease> acquire_interface_lease_in(const std::filesystem::path& directory,
                                                  std::string_view iface);

// Removes the lease file only while it still carries our token; never fails.
void release_interface_lease(InterfaceLease lease);

}  // namespace mp

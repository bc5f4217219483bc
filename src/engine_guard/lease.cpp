#include "engine_guard/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine_guard/lease_record.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/owned_fd.hpp"
#include "utils/program_identity.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

bool valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<LeaseRecord> read_record(const std::filesystem::path& path) {
  const auto text = read_file_bytes(path);
  if (!text) return std::nullopt;
  return deserialize_lease_record(*text);
}

// Writes the record to a private temporary file and links it into place. link() refuses an
// existing target, so of two starts racing for the same interface exactly one wins, and the
// lease file is never seen empty or half written.
enum class Placed { placed, exists };
Result<Placed> place_record(const std::filesystem::path& target, const LeaseRecord& record) {
  const auto temp =
      target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(), record.token);
  auto created = create_temporary_file(temp);
  if (!created) return fail(os_error_text(created.error()));
  const int fd = created->release();
  const auto bytes = serialize_lease_record(record);
  std::size_t written = 0;
  int error = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::link(temp.c_str(), target.c_str()) != 0) error = errno;
  ::unlink(temp.c_str());
  if (error == EEXIST) return Placed::exists;
  if (error != 0) return fail(os_error_text(error));
  return Placed::placed;
}

// The lock is held only while a start judges a lease, for moments; a start that finds it held
// asks again after short pauses, so that a stop requested meanwhile ends the wait, which a
// blocking flock could not.
constexpr auto kLockRetryPause = std::chrono::milliseconds(10);

Result<void> lock_unless_stopping(int fd, const std::function<bool()>& stopping) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    if (stopping && stopping()) return fail("the daemon is stopping");
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

}  // namespace

InterfaceLease::InterfaceLease(InterfaceLease&& other) noexcept
    : path_(std::move(other.path_)), token_(std::exchange(other.token_, {})) {
  other.path_.clear();
}

InterfaceLease& InterfaceLease::operator=(InterfaceLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    token_ = std::exchange(other.token_, {});
  }
  return *this;
}

InterfaceLease::~InterfaceLease() {
  release();
}

void InterfaceLease::release() noexcept {
  if (path_.empty()) return;
  const auto path = std::exchange(path_, {});
  const auto token = std::exchange(token_, {});
  try {
    const auto record = read_record(path);
    if (!record || record->token != token) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  } catch (...) {
    // Release never fails: a lease we cannot check stays for the next start to judge.
  }
}

std::filesystem::path lease_path(const std::filesystem::path& directory, std::string_view iface) {
  return directory / fmt::format("{}.lease", iface);
}

Result<InterfaceLease> acquire_interface_lease(std::string_view iface,
                                               const std::function<bool()>& stopping) {
  return acquire_interface_lease_in(std::filesystem::path(kLeaseDirectory), iface, stopping);
}

Result<InterfaceLease> acquire_interface_lease_in(const std::filesystem::path& directory,
                                                  std::string_view iface,
                                                  const std::function<bool()>& stopping) {
  if (!valid_interface_name(iface)) return fail(fmt::format("invalid interface name '{}'", iface));

  std::error_code ec;
  ec = make_directories(directory);
  if (ec) return fail(os_error_text(ec.value()));

  // Two daemons judging the same stale lease would each remove it and place their own, the
  // second removing the first's fresh lease: judging and replacing is done under a lock.
  OwnedFd guard(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (guard.get() < 0) return fail(os_error_text(errno));
  if (auto locked = lock_unless_stopping(guard.get(), stopping); !locked) {
    return std::unexpected(locked.error());
  }

  const auto path = lease_path(directory, iface);
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    LeaseRecord record{std::string(kProductName), std::string(iface), own_pid, new_uuid_v4()};
    auto placed = place_record(path, record);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == Placed::placed) return InterfaceLease(path, record.token);

    // Only a live instance of this program holds the lease, from whatever file it runs: after a
    // reboot or in a new pid namespace the recorded pid may name anything, init included.
    const auto holder = read_record(path);
    if (holder && holder->pid != own_pid && may_run_this_program(static_cast<pid_t>(holder->pid))) {
      return fail(fmt::format("interface '{}' is already owned by {} process {}", iface,
                              holder->product, holder->pid));
    }
    if (!std::filesystem::remove(path, ec) && ec) return fail(os_error_text(ec.value()));
  }
  return fail(fmt::format("failed to acquire interface '{}' lease", iface));
}

void release_interface_lease(InterfaceLease lease) {
  lease.release();
}

}  // namespace mp

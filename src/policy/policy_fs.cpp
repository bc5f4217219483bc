/*
 * Carries out the PolicyFs steps on the real file system, each method being one POSIX call or one
 * helper, with a failure returned as the errno value that call left. Handles are plain
 * descriptors: open_for_write hands ownership to the caller, who ends it with close, directly or
 * through FsHandle.
 */
#include "policy/policy_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils/file_modes.hpp"
#include "utils/owned_fd.hpp"

namespace mp::policy {

std::expected<std::uint64_t, int> SystemPolicyFs::file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

FileResult<std::string> SystemPolicyFs::read_file(const std::filesystem::path& path,
                                                  std::uint64_t limit) {
  return read_regular_file(path, limit);
}

std::expected<void, int> SystemPolicyFs::create_directories(const std::filesystem::path& dir) {
  if (const auto error = make_directories(dir)) return std::unexpected(error.value());
  return {};
}

std::expected<int, int> SystemPolicyFs::open_for_write(const std::filesystem::path& path) {
  auto created = create_temporary_file(path);
  if (!created) return std::unexpected(created.error());
  // release() takes the descriptor out of its owning wrapper so it stays open after return; from
  // here only close() ends it.
  return created->release();
}

std::expected<void, int> SystemPolicyFs::write_all(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked, so the loop drops what was written and retries the
    // rest; an interruption by a signal (EINTR) retries the same call instead of failing.
    const ssize_t wrote = ::write(handle, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<void, int> SystemPolicyFs::sync(int handle) {
  if (::fsync(handle) != 0) return std::unexpected(errno);
  return {};
}

void SystemPolicyFs::close(int handle) {
  // A negative handle is skipped, so close does nothing on a descriptor that was never opened.
  if (handle >= 0) ::close(handle);
}

std::expected<void, int> SystemPolicyFs::rename(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> SystemPolicyFs::sync_directory(const std::filesystem::path& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  // errno is read into the return value before fd's destructor closes the directory, so that close
  // cannot overwrite it.
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

void SystemPolicyFs::remove_temporary(const std::filesystem::path& path) {
  (void)::unlink(path.c_str());
}

}  // namespace mp::policy

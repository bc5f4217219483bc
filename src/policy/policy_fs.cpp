#include "policy/policy_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "utils/owned_fd.hpp"

namespace mp::policy {

std::expected<std::uint64_t, int> SystemPolicyFs::file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::string, int> SystemPolicyFs::read_file(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, int> SystemPolicyFs::create_directories(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error.value());
  return {};
}

std::expected<int, int> SystemPolicyFs::open_for_write(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<void, int> SystemPolicyFs::write_all(int handle, std::string_view bytes) {
  while (!bytes.empty()) {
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
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace mp::policy

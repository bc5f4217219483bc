#include "utils/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace mp {
namespace {

Result<void> write_all_and_sync(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(fmt::format("create {}", path.string()), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(fmt::format("write {}", path.string()), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(fmt::format("sync {}", path.string()), err));
  }
  if (::close(fd) != 0) {
    return std::unexpected(os_error(fmt::format("close {}", path.string()), errno));
  }
  return {};
}

}  // namespace

Result<void> sync_directory(const std::filesystem::path& directory) {
  const auto dir = directory.empty() ? std::filesystem::path(".") : directory;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", dir.string()), errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(fmt::format("sync {}", dir.string()), err));
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& temporary) {
  if (auto written = write_all_and_sync(temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(
        os_error(fmt::format("rename {} to {}", temporary.string(), target.string()), err));
  }
  return sync_directory(target.parent_path());
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // pid and thread id keep concurrent writers of one target apart.
  auto temporary = target;
  temporary += fmt::format(".tmp.{}.{}", ::getpid(), ::gettid());
  return replace_file_atomically(target, bytes, temporary);
}

}  // namespace mp

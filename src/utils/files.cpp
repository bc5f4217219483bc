#include "utils/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("read {}", path.string()), errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(fmt::format("read {}", path.string()), err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        Error(fmt::format("read {}", path.string()), {"stream did not contain valid UTF-8"}));
  }
  return bytes;
}

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text || text->empty()) return std::nullopt;
  return std::string(trim(split_lines(*text).front()));
}

Result<void> create_parent_directories(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(os_error(fmt::format("create directory {}", dir.string()), ec.value()));
  return {};
}

}  // namespace mp

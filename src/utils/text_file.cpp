/*
 * Reads a whole file into memory, optionally requiring it to be UTF-8. It also provides ASCII line
 * and field splitting for the daemon's text files and creates a file's parent directories.
 * Failures come back as Result errors whose context is "read {path}" or "create directory {dir}".
 */
#include "utils/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace mp {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("read {}", path.string()), errno));
  std::string bytes;
  char buffer[65536];
  while (true) {
    // Reads 64 KiB at a time until read returns 0 at end of file.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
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
  // A read failure is passed on as it is. Valid bytes are returned unchanged, with nothing decoded
  // or replaced.
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        Error(fmt::format("read {}", path.string()), {"stream did not contain valid UTF-8"}));
  }
  return bytes;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_space(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    const auto first = text.find_first_not_of(kSpace, pos);
    if (first == std::string_view::npos) break;
    auto last = text.find_first_of(kSpace, first);
    if (last == std::string_view::npos) last = text.size();
    fields.push_back(text.substr(first, last - first));
    pos = last;
  }
  return fields;
}

Result<void> create_parent_directories(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  // A bare file name such as "state.json" has an empty parent, so nothing is created.
  if (dir.empty()) return {};
  std::error_code ec;
  // No error is reported when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(os_error(fmt::format("create directory {}", dir.string()), ec.value()));
  return {};
}

}  // namespace mp

/*
 * Opens and reads files under the rules set out in files.hpp, reporting failures as FileFault
 * values that read_file_bytes and read_utf8_file wrap into Error chains. open_regular_file is the
 * single way in: it opens without blocking, checks the file type on the open descriptor, then
 * clears O_NONBLOCK for reading. read_regular_file adds a size check before read_to_end's bounded
 * loop. create_temporary_file and create_parent_directories serve the writing side.
 */
#include "utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/file_modes.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

FileFault system_fault(int errnum) {
  return FileFault{.kind = FileFault::Kind::system, .errnum = errnum, .limit = 0};
}

}  // namespace

std::string FileFault::text() const {
  // Only too_large carries a value of its own (the limit); the texts of the other non-system kinds
  // are fixed.
  switch (kind) {
    case Kind::system:
      return os_error_text(errnum);
    case Kind::not_regular:
      return "not a regular file";
    case Kind::symbolic_link:
      return "a symbolic link, not followed";
    case Kind::too_large:
      return fmt::format("larger than {} bytes", limit);
  }
  // Reached only for a kind value outside the four enumerators.
  return "unknown file fault";
}

FileResult<OwnedFd> open_regular_file(const std::filesystem::path& path, Links links) {
  const int no_follow = links == Links::refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps a FIFO from blocking this open. The type checks below use this same
  // descriptor, so the file checked is the file read.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | no_follow));
  if (!fd.valid()) {
    const int err = errno;
    // O_NOFOLLOW answers a link with ELOOP, which a loop in the directories above gives too.
    struct stat link {};
    // Only when lstat shows the last component is itself a link is the fault symbolic_link; any
    // other ELOOP is reported as the system error.
    if (err == ELOOP && no_follow != 0 && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      return std::unexpected(
          FileFault{.kind = FileFault::Kind::symbolic_link, .errnum = 0, .limit = 0});
    }
    return std::unexpected(system_fault(err));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_fault(errno));
  // A directory gives the error its read would have given.
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_fault(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(
        FileFault{.kind = FileFault::Kind::not_regular, .errnum = 0, .limit = 0});
  }
  // Clearing O_NONBLOCK leaves an ordinary blocking descriptor for read_to_end. If either fcntl
  // fails, the descriptor is dropped and the errno reported.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(system_fault(errno));
  }
  return fd;
}

FileResult<std::string> read_to_end(int fd, std::uint64_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly the limit from a larger one.
    const std::uint64_t room = limit + 1 - bytes.size();
    // For example, limit 10 with nothing read yet asks for 11 bytes; each read is capped at the
    // 65536-byte buffer.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_fault(errno));
    }
    // End of file reached with at most limit bytes, so an empty file gives an empty string.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) {
      return std::unexpected(
          FileFault{.kind = FileFault::Kind::too_large, .errnum = 0, .limit = limit});
    }
  }
}

FileResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                          Links links) {
  auto fd = open_regular_file(path, links);
  if (!fd) return std::unexpected(fd.error());
  // A file that says it is too large is refused unread; read_to_end still holds the limit for
  // one that grows, or that reports no size (under /proc).
  struct stat info {};
  // If fstat fails, this check is skipped and the bounded read alone enforces the limit.
  if (::fstat(fd->get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(
        FileFault{.kind = FileFault::Kind::too_large, .errnum = 0, .limit = limit});
  }
  return read_to_end(fd->get(), limit);
}

std::expected<OwnedFd, int> create_temporary_file(const std::filesystem::path& path, mode_t mode) {
  // unlink() removes a symbolic link itself; anything it cannot remove fails the open below.
  (void)::unlink(path.c_str());
  // O_EXCL makes the open fail if anything reappeared at the name between the unlink and here.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                    Links links) {
  auto bytes = read_regular_file(path, limit, links);
  if (!bytes) {
    // The FileFault's text becomes the only cause, e.g. "read /x" caused by "larger than 10
    // bytes".
    return std::unexpected(Error(fmt::format("read {}", path.string()), {bytes.error().text()}));
  }
  return std::move(*bytes);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t limit,
                                   Links links) {
  auto bytes = read_file_bytes(path, limit, links);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        Error(fmt::format("read {}", path.string()), {"stream did not contain valid UTF-8"}));
  }
  return bytes;
}

std::optional<std::string> read_first_line(const std::filesystem::path& path, Links links) {
  auto text = read_utf8_file(path, kDefaultFileLimit, links);
  if (!text || text->empty()) return std::nullopt;
  // An empty file was turned away above; only the first line is kept, trimmed.
  return std::string(trim(split_lines(*text).front()));
}

Result<void> create_parent_directories(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (dir.empty()) return {};
  // make_directories returns generic-category codes, so ec.value() is an errno that os_error can
  // turn into text.
  if (const auto ec = make_directories(dir))
    return std::unexpected(os_error(fmt::format("create directory {}", dir.string()), ec.value()));
  return {};
}

}  // namespace mp

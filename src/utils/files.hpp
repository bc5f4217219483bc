#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/error.hpp"
#include "utils/file_modes.hpp"
#include "utils/owned_fd.hpp"

namespace mp {

// Every file the daemon reads or rewrites is opened here. Something else put in a data file's
// place must neither hang the daemon nor feed it without end: a FIFO would block the open (and
// then every read) of a blocking-lane thread for good, and a link to /dev/zero never ends. So
// files are opened without waiting, only regular files are accepted, and reads stop past the
// file's limit. Files are read to their end rather than by their reported size: files under
// /proc report 0 bytes.
//
// A data file is never read through a symbolic link. The data directory may be writable by
// others (it may exist with any mode), and a link planted there would have the daemon read a
// file its planter cannot, then copy its lines into a data file they can (a rewrite keeps what
// it read). The system's own files are read through their links: /etc/os-release is one on
// most systems.

// The limit of a file that has none of its own.
inline constexpr std::uint64_t kDefaultFileLimit = std::uint64_t{64} << 20;

// Whether a path's last component may be a symbolic link: never for the daemon's own files (its
// data files, its lease), as it stands for the system's own (/proc, /sys, /etc).
enum class Links { refuse, follow };

// Why a file could not be opened or read.
struct FileFault {
  enum class Kind { system, not_regular, symbolic_link, too_large };
  Kind kind = Kind::system;
  int errnum = 0;           // system
  std::uint64_t limit = 0;  // too_large

  // The system's text, "not a regular file", "a symbolic link, not followed" or "larger than
  // {limit} bytes".
  std::string text() const;
};
template <typename T>
using FileResult = std::expected<T, FileFault>;

// Opens an existing regular file for reading. A FIFO is opened without waiting for a writer
// and refused like a directory, a device or a socket. A symbolic link in the last component is
// refused (symbolic_link) or followed, as `links` says.
FileResult<OwnedFd> open_regular_file(const std::filesystem::path& path,
                                      Links links = Links::refuse);

// Reads `fd` from where it stands to its end: more than `limit` bytes is too_large (at most
// limit + 1 bytes are read to tell).
FileResult<std::string> read_to_end(int fd, std::uint64_t limit);

// open_regular_file, then read_to_end.
FileResult<std::string> read_regular_file(const std::filesystem::path& path,
                                          std::uint64_t limit = kDefaultFileLimit,
                                          Links links = Links::refuse);

// Creates a temporary file for writing, with `mode` before the umask (see file_modes.hpp). A
// leftover of that name is removed first (a symbolic link itself, not what it points to), and the
// file is created with O_EXCL|O_NOFOLLOW, so a link planted in a directory others can write to is
// never followed: the open fails instead. Error: the errno of the open.
std::expected<OwnedFd, int> create_temporary_file(const std::filesystem::path& path,
                                                  mode_t mode = kCreatedFileMode);

// The whole file as bytes. Error: "read {path}" caused by the FileFault's text.
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    std::uint64_t limit = kDefaultFileLimit,
                                    Links links = Links::refuse);

// The whole file, which must be UTF-8. Errors: those of read_file_bytes, or
// "read {path}" caused by "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                   std::uint64_t limit = kDefaultFileLimit,
                                   Links links = Links::refuse);

// The first line of a UTF-8 text file, trimmed of Unicode whitespace; none when the file cannot
// be read, is not valid UTF-8 or is empty. A file whose first line is blank gives "".
std::optional<std::string> read_first_line(const std::filesystem::path& path,
                                           Links links = Links::refuse);

// Creates `path`'s parent directory with all missing ancestors (make_directories);
// nothing to do for a bare file name. Error: "create directory {dir}" caused by the system error.
Result<void> create_parent_directories(const std::filesystem::path& path);

}  // namespace mp

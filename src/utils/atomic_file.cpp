/*
 * Writes files by writing a temporary and renaming it over the target, and removes temporaries
 * that dead writers leave behind. Each replace_file_atomically overload goes through
 * replace_through. replace_through writes the pieces with write_all_and_sync, renames the
 * temporary over the target and, unless the caller batches it, syncs the parent directory.
 * AtomicFileWriter takes the same steps spread over open, append and commit, holding the
 * temporary's descriptor until commit or destruction. The private temporary name carries pid and
 * thread id, which remove_stale_temporary_files parses back to judge whether a leftover's writer
 * may still run.
 */
#include "utils/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/program_identity.hpp"

namespace mp {
namespace {

// Flushes the file to disk and closes it (also when the flush fails).
Result<void> sync_and_close(int fd, const std::filesystem::path& path) {
  // The descriptor is closed on both paths, so the caller must not close it again; a failed sync
  // returns its own error, not the close's.
  if (auto synced = sync_file(fd, path); !synced) {
    ::close(fd);
    return synced;
  }
  if (::close(fd) != 0) {
    return std::unexpected(os_error(fmt::format("close {}", path.string()), errno));
  }
  return {};
}

// The pid of a name "<target>.tmp.<pid>.<tid>" (both numbers plain decimal), or none.
std::optional<pid_t> temporary_file_pid(std::string_view name) {
  // For "stats.db.tmp.1234.5678", last_dot precedes 5678 and pid_dot precedes 1234, leaving the
  // stem "stats.db.tmp", which must end in ".tmp" and be longer than it, so the result is 1234.
  // last_dot == 0 is refused because last_dot - 1 would wrap around.
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0) return std::nullopt;
  const auto pid_dot = name.rfind('.', last_dot - 1);
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const auto is_digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto pid_text = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
  const auto tid_text = name.substr(last_dot + 1);
  const auto stem = name.substr(0, pid_dot);
  if (!is_digits(pid_text) || !is_digits(tid_text) || stem.size() <= 4 || !stem.ends_with(".tmp")) {
    return std::nullopt;
  }
  const auto pid = parse_integer<std::uint32_t>(pid_text);
  // Zero and values above 0x7fffffff are refused, so the cast never yields zero or a negative pid.
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Whether `name` is "<stem>.tmp.<number>" for one of `stems`.
bool is_ownerless_temporary(std::string_view name, std::span<const std::string_view> stems) {
  // A stem that matches the prefix but not the rest does not end the search. Example: stem "index"
  // matches "index.tmp.42" but not "index.tmp." or "index.tmp.4a".
  for (const std::string_view stem : stems) {
    if (!name.starts_with(stem)) continue;
    const auto rest = name.substr(stem.size());
    if (!rest.starts_with(".tmp.")) continue;
    const auto number = rest.substr(5);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether another live process runs this same program: only it may still rename its file.
bool another_copy_runs(pid_t pid) {
  // Its own pid counts as no other copy, so this process's own leftovers are removed.
  return pid != ::getpid() && may_run_this_program(pid);
}

Result<void> write_all_and_sync(const std::filesystem::path& path,
                                std::span<const std::string_view> pieces) {
  auto created = create_temporary_file(path);
  if (!created) {
    return std::unexpected(os_error(fmt::format("create {}", path.string()), created.error()));
  }
  // After release() the descriptor is owned here, so every exit path below closes it, either
  // directly or through sync_and_close.
  const int fd = created->release();
  for (const std::string_view bytes : pieces) {
    if (auto written = write_whole(fd, bytes, path); !written) {
      ::close(fd);
      return written;
    }
  }
  return sync_and_close(fd, path);
}

}  // namespace

Result<void> write_whole(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  // A short write advances done and loops for the rest; EINTR retries without advancing; empty
  // bytes write nothing and succeed.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(fmt::format("write {}", path.string()), errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::vector<std::filesystem::path> remove_stale_temporary_files(
    const std::filesystem::path& directory, std::span<const std::string_view> ownerless_stems) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return removed;
  for (const auto& entry : entries) {
    const auto file_name = entry.path().filename();
    const std::string_view name = file_name.native();
    const auto pid = temporary_file_pid(name);
    // A name with a parsable pid is judged only by its owner; the ownerless stems are consulted
    // only when no pid is found.
    const bool ownerless = !pid && is_ownerless_temporary(name, ownerless_stems);
    if (!pid && !ownerless) continue;
    std::error_code type_error;
    // is_regular_file follows links, so the separate symlink test keeps a link to a regular file
    // from being removed; an error in the regular-file test skips the entry.
    if (!entry.is_regular_file(type_error) || entry.is_symlink(type_error)) continue;
    if (pid && another_copy_runs(*pid)) continue;
    // A failed unlink is passed over and the path is not reported.
    if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path());
  }
  return removed;
}

Result<void> sync_file(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) {
    return std::unexpected(os_error(fmt::format("sync {}", path.string()), errno));
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& directory) {
  // An empty path means the current directory, which is what parent_path() gives for a bare file
  // name such as "state.json".
  const auto dir = directory.empty() ? std::filesystem::path(".") : directory;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", dir.string()), errno));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(os_error(fmt::format("sync {}", dir.string()), err));
  return {};
}

namespace {

Result<void> replace_through(const std::filesystem::path& target,
                             std::span<const std::string_view> pieces,
                             const std::filesystem::path& temporary, DirectorySync sync) {
  // A failed write unlinks the partial temporary; the target has not been touched yet.
  if (auto written = write_all_and_sync(temporary, pieces); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(
        os_error(fmt::format("rename {} to {}", temporary.string(), target.string()), err));
  }
  if (sync == DirectorySync::by_caller) return {};
  return sync_directory(target.parent_path());
}

// pid and thread id keep concurrent writers of one target apart.
std::filesystem::path private_temporary(const std::filesystem::path& target) {
  auto temporary = target;
  // Example: target "/data/a.db" with pid 100 and tid 101 gives "/data/a.db.tmp.100.101", the form
  // temporary_file_pid parses back.
  temporary += fmt::format(".tmp.{}.{}", ::getpid(), ::gettid());
  return temporary;
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const std::filesystem::path& temporary) {
  return replace_through(target, {&bytes, 1}, temporary, DirectorySync::now);
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return replace_through(target, {&bytes, 1}, private_temporary(target), DirectorySync::now);
}

Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     DirectorySync sync) {
  return replace_through(target, {&bytes, 1}, private_temporary(target), sync);
}

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::string_view> pieces, DirectorySync sync) {
  return replace_through(target, pieces, private_temporary(target), sync);
}

Result<AtomicFileWriter> AtomicFileWriter::open(const std::filesystem::path& target) {
  auto temporary = private_temporary(target);
  auto created = create_temporary_file(temporary);
  if (!created) {
    return std::unexpected(os_error(fmt::format("create {}", temporary.string()), created.error()));
  }
  return AtomicFileWriter(target, std::move(temporary), created->release());
}

// The source's fd becomes -1, so its destructor's abandon() does nothing and only the new object
// owns the temporary.
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)) {}

AtomicFileWriter::~AtomicFileWriter() {
  abandon();
}

// Only a writer still holding a descriptor has a temporary to remove; after commit or a move, fd_
// is -1 and this does nothing.
void AtomicFileWriter::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

void AtomicFileWriter::append(std::string_view bytes) {
  // Once closed or failed, appends are dropped, which keeps the first error.
  if (fd_ < 0 || error_) return;
  if (auto written = write_whole(fd_, bytes, temporary_); !written) error_ = written.error();
}

Result<void> AtomicFileWriter::commit() {
  // A second commit, or one on a moved-from writer, fails without touching any file.
  if (fd_ < 0) return fail(fmt::format("write {}: already committed", temporary_.string()));
  if (error_) {
    abandon();
    return std::unexpected(*error_);
  }
  // sync_and_close has already closed the descriptor even on failure, so fd_ is cleared and the
  // file unlinked here rather than through abandon(), which would close it again.
  if (auto synced = sync_and_close(fd_, temporary_); !synced) {
    fd_ = -1;
    ::unlink(temporary_.c_str());
    return synced;
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary_.c_str());
    return std::unexpected(
        os_error(fmt::format("rename {} to {}", temporary_.string(), target_.string()), err));
  }
  // The writer always syncs the directory itself; it has no by_caller choice.
  return sync_directory(target_.parent_path());
}

}  // namespace mp

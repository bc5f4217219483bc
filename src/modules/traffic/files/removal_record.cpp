#include "modules/traffic/files/removal_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "utils/atomic_file.hpp"
#include "utils/decimal.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordHeader = "# mac checkpoint_saved_at_ms checkpoint_bytes\n";
// Enough for the checkpoint's opening and its saved_at_ms in the layout it is written in.
constexpr std::size_t kIdentityHeadBytes = 64;
constexpr std::string_view kLostRemovals =
    "a device removed before the last stop may have its hour in progress back";

// saved_at_ms as the first bytes of a checkpoint give it: {"saved_at_ms": <digits> with any
// JSON blanks between; none when the text starts otherwise or the number runs past `head`.
std::optional<std::uint64_t> head_saved_at_ms(std::string_view head) {
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < head.size() &&
           (head[at] == ' ' || head[at] == '\n' || head[at] == '\r' || head[at] == '\t')) {
      ++at;
    }
  };
  const auto take = [&](std::string_view word) {
    skip_blanks();
    if (!head.substr(at).starts_with(word)) return false;
    at += word.size();
    return true;
  };
  if (!take("{") || !take("\"saved_at_ms\"") || !take(":")) return std::nullopt;
  skip_blanks();
  const auto end = head.find_first_not_of("0123456789", at);
  if (end == std::string_view::npos || end == at) return std::nullopt;
  const auto number = parse_integer<std::uint64_t>(head.substr(at, end - at));
  if (!number) return std::nullopt;
  return *number;
}

// The size of the file's whole lines: just after its last line end, 0 when it has none.
Result<std::uint64_t> whole_lines_size(int fd, std::uint64_t size, const fs::path& path) {
  char chunk[256];
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t from = end > sizeof chunk ? end - sizeof chunk : 0;
    const auto wanted = static_cast<std::size_t>(end - from);
    const ssize_t n = ::pread(fd, chunk, wanted, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(fmt::format("read {}", path.string()), errno));
    }
    // Shorter than its size: the file shrank meanwhile, and only this process writes it.
    if (static_cast<std::size_t>(n) != wanted) {
      return std::unexpected(Error(fmt::format("read {}", path.string()), {"file shrank"}));
    }
    const std::string_view bytes(chunk, wanted);
    if (const auto at = bytes.rfind('\n'); at != std::string_view::npos) return from + at + 1;
    end = from;
  }
  return 0;
}

// The record as it was before an append that went no further: a file the append created goes,
// one it found is cut back to its size. Flushed to disk.
Result<void> restore_record(int fd, const fs::path& path, std::uint64_t previous_size,
                            bool created) {
  if (created) {
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(os_error(fmt::format("remove {}", path.string()), errno));
    }
    return sync_directory(path.parent_path());
  }
  if (::ftruncate(fd, static_cast<off_t>(previous_size)) != 0) {
    return std::unexpected(os_error(fmt::format("truncate {}", path.string()), errno));
  }
  return sync_file(fd, path);
}

std::optional<DeviceRemovalLine> parse_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto mac = parse_hex_mac(line.substr(0, first));
  const auto saved = line.substr(first + 1, second - first - 1);
  const auto bytes = line.substr(second + 1);
  if (!mac || bytes.empty() || bytes.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  DeviceRemovalLine parsed{.mac = *mac, .checkpoint = {}};
  const auto size = parse_integer<std::uint64_t>(bytes);
  if (!size) return std::nullopt;
  parsed.checkpoint.bytes = *size;
  if (saved != "-") {
    if (saved.empty() || saved.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const auto ms = parse_integer<std::uint64_t>(saved);
    if (!ms) return std::nullopt;
    parsed.checkpoint.saved_at_ms = *ms;
  }
  return parsed;
}

}  // namespace

CheckpointIdentity checkpoint_identity(std::string_view text) {
  return {.saved_at_ms = head_saved_at_ms(text.substr(0, kIdentityHeadBytes)),
          .bytes = text.size()};
}

Result<std::optional<CheckpointIdentity>> identify_checkpoint_file(const fs::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) {
    const FileFault& fault = opened.error();
    // What a start would not load either.
    if (fault.kind != FileFault::Kind::system || fault.errnum == ENOENT) return std::nullopt;
    return std::unexpected(Error(fmt::format("open {}", path.string()), {fault.text()}));
  }
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) {
    return std::unexpected(os_error(fmt::format("status of {}", path.string()), errno));
  }
  std::string head(kIdentityHeadBytes, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n =
        ::pread(opened->get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(fmt::format("read {}", path.string()), errno));
    }
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return CheckpointIdentity{.saved_at_ms = head_saved_at_ms(head),
                            .bytes = static_cast<std::uint64_t>(info.st_size)};
}

std::string format_removal_line(const DeviceRemovalLine& line) {
  const auto& saved = line.checkpoint.saved_at_ms;
  return fmt::format("{} {} {}\n", mac_to_hex(line.mac),
                     saved ? fmt::to_string(*saved) : std::string("-"), line.checkpoint.bytes);
}

RemovalRecord parse_removal_record(std::string_view text) {
  RemovalRecord record;
  // A last line without its end is an append that a crash cut short: its removal never replied.
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;
    const auto line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto parsed = parse_line(line)) {
      record.lines.push_back(*parsed);
    } else {
      ++record.unreadable_lines;
    }
  }
  return record;
}

Result<RecordedRemoval> RecordedRemoval::append(const fs::path& path,
                                                const DeviceRemovalLine& line) {
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kCreatedFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", path.string()), errno));
  OwnedFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    if (created) (void)restore_record(fd, path, 0, true);
    return std::unexpected(os_error(fmt::format("status of {}", path.string()), err));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Error(fmt::format("open {}", path.string()), {"not a regular file"}));
  }
  // A torn last line is an append that a crash cut short, whose removal never replied:
  // completed by a line end, it could become a line that a start applies. So it goes first, and
  // for good before anything is added (a torn first line takes the header with it).
  const auto whole = whole_lines_size(fd, static_cast<std::uint64_t>(info.st_size), path);
  if (!whole) return std::unexpected(whole.error());
  const std::uint64_t size = *whole;
  if (size != static_cast<std::uint64_t>(info.st_size)) {
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return std::unexpected(os_error(fmt::format("truncate {}", path.string()), errno));
    }
    if (auto synced = sync_file(fd, path); !synced) return std::unexpected(synced.error());
  }
  std::string bytes;
  if (size == 0) bytes = kRecordHeader;
  bytes += format_removal_line(line);

  Result<void> written = write_whole(fd, bytes, path);
  if (written) written = sync_file(fd, path);
  // A new file's name must last as well, before anything the line stands for is destroyed.
  if (written && created) written = sync_directory(path.parent_path());
  if (!written) {
    (void)restore_record(fd, path, size, created);
    return std::unexpected(written.error());
  }
  return RecordedRemoval(path, std::move(file), size, created);
}

Result<void> RecordedRemoval::take_back() {
  if (!file_.valid()) return {};
  auto restored = restore_record(file_.get(), path_, previous_size_, created_);
  file_.reset();
  return restored;
}

std::set<MacAddress> devices_removed_over(const fs::path& dir, const CheckpointIdentity& loaded) {
  const auto path = dir / kRemovalRecordFileName;
  auto log = logging::get(logging::kStorageTraffic);
  const auto text = read_regular_file(path);
  if (!text) {
    const FileFault& fault = text.error();
    if (fault.kind == FileFault::Kind::system && fault.errnum == ENOENT) return {};
    log->warn("Cannot read the device removal record {}: {}; {}", path.string(), fault.text(),
              kLostRemovals);
    return {};
  }
  const auto record = parse_removal_record(*text);
  if (record.unreadable_lines > 0) {
    log->warn("Passed over {} unreadable line(s) of the device removal record {}; {}",
              record.unreadable_lines, path.string(), kLostRemovals);
  }
  std::set<MacAddress> removed;
  for (const DeviceRemovalLine& line : record.lines) {
    if (line.checkpoint == loaded) removed.insert(line.mac);
  }
  return removed;
}

void clear_removal_record(const fs::path& dir) {
  const auto path = dir / kRemovalRecordFileName;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found && !ec) return;
  auto log = logging::get(logging::kStorageTraffic);
  // Until the new checkpoint is sure to last, the record must stay for the old one.
  if (auto synced = sync_directory(dir); !synced) {
    log->warn("Failed to remove the device removal record {}: {}", path.string(),
              format_error_inline(synced.error()));
    return;
  }
  if (!fs::remove(path, ec) && ec) {
    log->warn("Failed to remove the device removal record {}: {}", path.string(),
              format_error_inline(os_error(fmt::format("remove {}", path.string()), ec.value())));
  }
}

}  // namespace mp

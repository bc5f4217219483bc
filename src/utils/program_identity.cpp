#include "utils/program_identity.hpp"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "utils/files.hpp"

namespace mp {
namespace {

// The identity note: an ELF note whose owner is the program's name, without a description.
// It lands in the notes segment, which every copy of the file keeps (stripping removes section
// headers and symbols, not loaded segments).
constexpr std::string_view kNoteOwner = "marrowtide-pellmoray";
constexpr std::uint32_t kNoteType = 1;

struct IdentityNote {
  std::uint32_t owner_size;
  std::uint32_t description_size;
  std::uint32_t type;
  char owner[24];  // the owner and its NUL, padded to 4 bytes
};
static_assert(kNoteOwner.size() + 1 <= sizeof(IdentityNote::owner));

[[gnu::used, gnu::section(".note.marrowtide-pellmoray"),
  gnu::aligned(4)]] const IdentityNote kIdentityNote{
    static_cast<std::uint32_t>(kNoteOwner.size() + 1), 0, kNoteType, "marrowtide-pellmoray"};

// Bounds for reading a file that may be anything: a program has a handful of program headers
// and notes of a few dozen bytes.
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::uint64_t kMaxNotesSize = 64 * 1024;

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kNativeClass = ELFCLASS64;
#else
constexpr unsigned char kNativeClass = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kNativeData = ELFDATA2LSB;
#else
constexpr unsigned char kNativeData = ELFDATA2MSB;
#endif

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t padded(std::uint64_t size, std::uint64_t align) {
  return (size + align - 1) / align * align;
}

// Walks the notes of one segment. A note's description and the next note start at the next
// multiple of 4, or of 8 in a segment of 8-byte aligned notes, counted from the note's start
// (the owner after the 12-byte header is not aligned by itself); a linker may put both kinds
// into one segment, so the caller tries both.
bool notes_hold_identity(std::string_view notes, std::uint64_t align) {
  std::uint64_t at = 0;
  while (notes.size() - at >= 12) {
    std::uint32_t header[3];
    std::memcpy(header, notes.data() + at, sizeof header);
    const std::uint64_t owner_at = at + 12;
    const std::uint64_t description_at = at + padded(12 + std::uint64_t{header[0]}, align);
    const std::uint64_t next = at + padded(description_at - at + header[1], align);
    if (next > notes.size()) return false;
    if (header[2] == kNoteType && header[0] == kNoteOwner.size() + 1 &&
        notes.substr(owner_at, kNoteOwner.size()) == kNoteOwner &&
        notes[owner_at + kNoteOwner.size()] == '\0') {
      return true;
    }
    at = next;
  }
  return false;
}

bool file_carries_identity(int fd) {
  ElfW(Ehdr) header;
  if (!read_at(fd, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != kNativeClass || header.e_ident[EI_DATA] != kNativeData ||
      header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum > kMaxProgramHeaders) {
    return false;
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    if (!read_at(fd, &segment, sizeof segment, header.e_phoff + i * sizeof segment)) return false;
    if (segment.p_type != PT_NOTE || segment.p_filesz == 0 || segment.p_filesz > kMaxNotesSize) {
      continue;
    }
    std::string notes(segment.p_filesz, '\0');
    if (!read_at(fd, notes.data(), notes.size(), segment.p_offset)) continue;
    if (notes_hold_identity(notes, 4) || (segment.p_align == 8 && notes_hold_identity(notes, 8))) {
      return true;
    }
  }
  return false;
}

// The executable behind a /proc/<pid>/exe link, without the mark the kernel adds once the
// file has been removed or replaced.
std::string executable_behind(const std::string& link, std::error_code& ec) {
  constexpr std::string_view kReplaced = " (deleted)";
  auto path = std::filesystem::read_symlink(link, ec).native();
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return path;
}

// The command name the kernel keeps for a process (its executable's file name, cut to 15
// bytes), which anyone may read; none when the process is gone.
std::optional<std::string> command_name(const std::string& process_dir) {
  std::ifstream in(process_dir + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

// The process a task id belongs to (the "Tgid" of its status); none when it cannot be read.
std::optional<pid_t> thread_group_of(const std::string& process_dir) {
  std::ifstream in(process_dir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Tgid:")) continue;
    try {
      return static_cast<pid_t>(std::stol(line.substr(5)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A build from before the identity note, running from the path we run from (an upgrade
// replaces the file there while the old process runs on).
bool runs_from_our_path(const std::string& process_dir) {
  std::error_code ec;
  const auto ours = executable_behind("/proc/self/exe", ec);
  if (ec) return false;
  const auto theirs = executable_behind(process_dir + "/exe", ec);
  return !ec && theirs == ours;
}

}  // namespace

bool carries_program_identity(const std::filesystem::path& path) {
  auto file = open_regular_file(path, Links::follow);
  return file && file_carries_identity(file->get());
}

bool may_run_this_program(pid_t pid) {
  const auto process_dir = fmt::format("/proc/{}", pid);
  // /proc answers for the id of any thread, not only of a process: a number that now names a
  // thread other than a process's first no longer names the process that wrote it down.
  if (const auto group = thread_group_of(process_dir); group && *group != pid) return false;
  // The kernel's link to the file the process runs, which is followed like any of /proc.
  auto executable = open_regular_file(process_dir + "/exe", Links::follow);
  if (executable) {
    return file_carries_identity(executable->get()) || runs_from_our_path(process_dir);
  }
  const auto& fault = executable.error();
  if (fault.kind != FileFault::Kind::system) return false;
  if (fault.errnum == ENOENT || fault.errnum == ESRCH) return false;  // gone, zombie, kernel
  if (fault.errnum != EACCES && fault.errnum != EPERM) return true;   // cannot tell
  // Another user's process, or one outside our reach: its command name still tells another
  // program apart.
  const auto our_name = command_name("/proc/self");
  const auto their_name = command_name(process_dir);
  if (!their_name) return false;
  return !our_name || *their_name == *our_name;
}

}  // namespace mp

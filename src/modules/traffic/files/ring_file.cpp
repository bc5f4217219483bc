#include "modules/traffic/files/ring_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "utils/atomic_file.hpp"
#include "utils/file_modes.hpp"
#include "utils/files.hpp"
#include "utils/owned_fd.hpp"

namespace mp {
namespace {

constexpr std::string_view kShortRead = "failed to fill whole buffer";
constexpr std::string_view kBadMagic = "invalid ring file magic";

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

HourlyRecord decode_record(const char* p) {
  HourlyRecordWords words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = get_u64(p + 8 * i);
  return hourly_record_from_words(words);
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::unexpected<RingReadError> ring_read_failed(Error error) {
  return std::unexpected(RingReadError{std::move(error), RingReadError::Kind::unreadable});
}

std::unexpected<RingReadError> ring_bytes_malformed(std::string_view message) {
  return std::unexpected(
      RingReadError{Error(std::string(message)), RingReadError::Kind::malformed});
}

RingRead<void> read_exact_at(int fd, char* buffer, std::size_t n, std::uint64_t offset) {
  auto got = read_at(fd, buffer, n, offset);
  if (!got) return ring_read_failed(got.error());
  if (*got < n) return ring_bytes_malformed(kShortRead);
  return {};
}

// Up to `wanted` bytes from `offset`, growing the buffer only as the file yields data, so a
// damaged count cannot make us reserve gigabytes.
Result<std::string> read_up_to(int fd, std::uint64_t offset, std::uint64_t wanted) {
  constexpr std::size_t kChunk = 256 * 1024;
  std::string bytes;
  while (bytes.size() < wanted) {
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, wanted - bytes.size()));
    const auto before = bytes.size();
    bytes.resize(before + step);
    auto got = read_at(fd, bytes.data() + before, step, offset + before);
    if (!got) return std::unexpected(got.error());
    bytes.resize(before + *got);
    if (*got < step) break;
  }
  return bytes;
}

// Little-endian words written through a pointer into room made beforehand: a full ring file is
// 2.3 MB, too many bytes to append one at a time.
char* write_u64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return at + 8;
}

char* write_record(char* at, const HourlyRecord& record) {
  for (auto word : to_words(record)) at = write_u64(at, word);
  return at;
}

std::string encode_entries(std::uint32_t header_capacity,
                           const std::map<std::uint64_t, HourlyRecord>& slots) {
  std::string out = encode_ring_header(header_capacity, static_cast<std::uint32_t>(slots.size()));
  out.resize(kRingHeaderSize + slots.size() * kRingEntrySize);
  char* at = out.data() + kRingHeaderSize;
  for (const auto& [key, record] : slots) at = write_record(write_u64(at, key), record);
  return out;
}

// Where `slot_key` goes in a version-5 body whose whole entries have strictly ascending keys (as
// every file this daemon writes has); a trailing partial entry is left out. None for a body out
// of order: the caller then goes through the decoded form, where the last of equal keys wins.
struct SlotPlace {
  std::size_t entries = 0;   // the body's whole entries
  std::size_t position = 0;  // the first entry whose key is not below slot_key
  bool replace = false;      // that entry has slot_key
};

std::optional<SlotPlace> find_slot_in_ordered_body(std::string_view body, std::uint64_t slot_key) {
  SlotPlace place;
  place.entries = body.size() / kRingEntrySize;
  place.position = place.entries;
  for (std::size_t i = 0; i < place.entries; ++i) {
    const std::uint64_t key = get_u64(body.data() + i * kRingEntrySize);
    if (i > 0 && key <= get_u64(body.data() + (i - 1) * kRingEntrySize)) return std::nullopt;
    if (place.position == place.entries && key >= slot_key) {
      place.position = i;
      place.replace = key == slot_key;
    }
  }
  return place;
}

// Writes the body with the slot put in its place, from the body's own bytes: a full ring file
// is 2.3 MB, and only its header and one entry change.
Result<std::size_t> write_body_with_slot(const std::filesystem::path& path,
                                         std::uint32_t header_capacity, std::string_view body,
                                         const SlotPlace& place, std::uint64_t slot_key,
                                         const HourlyRecord& record, DirectorySync sync) {
  const std::size_t count = place.replace ? place.entries : place.entries + 1;
  const std::string header = encode_ring_header(header_capacity, static_cast<std::uint32_t>(count));
  char entry[kRingEntrySize];
  write_record(write_u64(entry, slot_key), record);
  const std::size_t before = place.position * kRingEntrySize;
  const std::size_t after = before + (place.replace ? kRingEntrySize : 0);
  const std::string_view pieces[] = {
      header,
      body.substr(0, before),
      std::string_view(entry, kRingEntrySize),
      body.substr(after, place.entries * kRingEntrySize - after),
  };
  if (auto written = replace_file_atomically(path, pieces, sync); !written) {
    return std::unexpected(written.error());
  }
  return count;
}

// The body of an open version-5 file: up to `count` entries' bytes, as many as the file holds.
// Read into room sized by the file, never by a count that may be damaged.
Result<std::string> read_body(int fd, std::uint32_t count, std::uint64_t file_size) {
  const std::uint64_t present = file_size > kRingHeaderSize ? file_size - kRingHeaderSize : 0;
  const auto wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(present, std::uint64_t{count} * kRingEntrySize));
  std::string body;
  // Every byte is read over at once: no need to clear the room first.
  body.resize_and_overwrite(wanted, [](char*, std::size_t n) { return n; });
  auto got = read_at(fd, body.data(), wanted, kRingHeaderSize);
  if (!got) return std::unexpected(got.error());
  body.resize(*got);
  return body;
}

Result<void> ensure_directory(const std::filesystem::path& dir) {
  if (const auto ec = make_directories(dir)) {
    return std::unexpected(os_error(fmt::format("create {}", dir.string()), ec.value()));
  }
  return {};
}

}  // namespace

std::filesystem::path ring_file_path(const std::filesystem::path& dir, const MacAddress& mac) {
  return dir / (mac_to_hex(mac) + ".ring");
}

RingRead<RingHeaderProbe> probe_ring_header(int fd) {
  char bytes[12];
  if (auto done = read_exact_at(fd, bytes, 4, 0); !done) return std::unexpected(done.error());
  if (std::string_view(bytes, 4) != kRingMagic) return ring_bytes_malformed(kBadMagic);
  if (auto done = read_exact_at(fd, bytes + 4, 8, 4); !done) return std::unexpected(done.error());
  return RingHeaderProbe{get_u32(bytes + 4), get_u32(bytes + 8)};
}

RingRead<RingHeader> read_ring_header(int fd) {
  auto probe = probe_ring_header(fd);
  if (!probe) return std::unexpected(probe.error());
  char count[4];
  if (auto done = read_exact_at(fd, count, 4, 12); !done) return std::unexpected(done.error());
  return RingHeader{probe->version, probe->capacity, get_u32(count)};
}

std::string encode_ring_header(std::uint32_t capacity, std::uint32_t count) {
  std::string out(kRingMagic);
  put_u32(out, kRingFileVersion);
  put_u32(out, capacity);
  put_u32(out, count);
  return out;
}

RingRead<RingFileContents> read_ring_file(int fd) {
  auto header = read_ring_header(fd);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t wanted = std::uint64_t{header->count} * kRingEntrySize;
  auto body = read_up_to(fd, kRingHeaderSize, wanted);
  if (!body) return ring_read_failed(body.error());
  RingFileContents contents;
  contents.count = header->count;
  const std::size_t whole = body->size() / kRingEntrySize;
  contents.entries.reserve(whole);
  for (std::size_t at = 0; at + kRingEntrySize <= body->size(); at += kRingEntrySize) {
    contents.entries.push_back(
        RingFileEntry{get_u64(body->data() + at), decode_record(body->data() + at + 8)});
  }
  contents.partial_bytes = body->size() - whole * kRingEntrySize;
  return contents;
}

std::string encode_ring_file(std::uint32_t capacity,
                             const std::map<std::uint64_t, HourlyRecord>& slots) {
  return encode_entries(effective_ring_capacity(capacity), slots);
}

Result<void> write_ring_file(const std::filesystem::path& dir, const MacAddress& mac,
                             const LongTermRing& ring, DirectorySync sync) {
  if (auto made = ensure_directory(dir); !made) return made;
  return replace_file_atomically(ring_file_path(dir, mac),
                                 encode_ring_file(ring.capacity, ring.slots), sync);
}

Result<std::size_t> persist_ring_slot(const std::filesystem::path& dir, const MacAddress& mac,
                                      std::uint32_t new_capacity, std::uint64_t slot_key,
                                      const HourlyRecord& record, DirectorySync sync) {
  if (auto made = ensure_directory(dir); !made) return std::unexpected(made.error());
  const auto path = ring_file_path(dir, mac);

  std::uint32_t capacity = new_capacity;
  std::map<std::uint64_t, HourlyRecord> slots;
  auto opened = open_regular_file(path);
  if (!opened &&
      !(opened.error().kind == FileFault::Kind::system && opened.error().errnum == ENOENT)) {
    return std::unexpected(Error(fmt::format("open {}", path.string()), {opened.error().text()}));
  }
  if (opened) {
    OwnedFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error(os_error_text(errno)));
    if (static_cast<std::uint64_t>(st.st_size) >= kRingHeaderSize) {
      auto probe = probe_ring_header(fd.get());
      if (!probe) return std::unexpected(probe.error().error);
      if (probe->version == kRingFileVersion) {
        capacity = probe->capacity;
        auto header = read_ring_header(fd.get());
        if (!header) return std::unexpected(header.error().error);
        auto body = read_body(fd.get(), header->count, static_cast<std::uint64_t>(st.st_size));
        if (!body) return std::unexpected(body.error());
        if (const auto place = find_slot_in_ordered_body(*body, slot_key)) {
          return write_body_with_slot(path, capacity, *body, *place, slot_key, record, sync);
        }
        // A cut-short body keeps the whole entries before the cut.
        auto contents = read_ring_file(fd.get());
        if (!contents) return std::unexpected(contents.error().error);
        for (auto& entry : contents->entries) {
          slots.insert_or_assign(entry.slot_key, std::move(entry.record));
        }
      } else if (probe->version == kLegacyRingFileVersion) {
        auto legacy = read_ring_file_v4(fd.get(), probe->capacity);
        if (!legacy) return std::unexpected(legacy.error().error);
        capacity = legacy->capacity;
        slots = std::move(legacy->slots);
      }
    }
  }
  slots.insert_or_assign(slot_key, record);
  if (auto written = replace_file_atomically(path, encode_entries(capacity, slots), sync);
      !written) {
    return std::unexpected(written.error());
  }
  return slots.size();
}

RingRead<LongTermRing> read_ring_file_v4(int fd, std::uint32_t capacity) {
  LongTermRing ring;
  ring.capacity = effective_ring_capacity(capacity);
  ring.dirty = true;
  // Bound the walk by the file's size: a damaged header may claim four billion slots.
  std::uint64_t limit = capacity;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto present =
        size <= kLegacyRingHeaderSize
            ? 0
            : (size - kLegacyRingHeaderSize + kRingRecordSize - 1) / kRingRecordSize;
    limit = std::min(limit, present);
  }
  char bytes[kRingRecordSize];
  for (std::uint64_t i = 0; i < limit; ++i) {
    auto got = read_at(fd, bytes, kRingRecordSize, kLegacyRingHeaderSize + i * kRingRecordSize);
    if (!got) return ring_read_failed(got.error());
    if (*got == 0) break;  // end of file
    if (*got < kRingRecordSize) continue;
    auto record = decode_record(bytes);
    if (record.ts_start_ms != 0) ring.slots.emplace(i, record);
  }
  return ring;
}

}  // namespace mp

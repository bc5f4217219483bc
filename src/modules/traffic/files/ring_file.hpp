#pragma once

// The ring file: one device's hourly history on disk, metrics/longterm/<12 hex digits>.ring.
//
// Version 5 (all integers little-endian, nothing between fields, nothing after):
//   0  "ZHT1"   4  u32 version = 5   8  u32 capacity (0 is written as 3600)   12  u32 count
//   16 count entries of 264 bytes: u64 slot key, then the 32 u64 words of the record,
//      in ascending slot-key order.
// Version 4 (older daemons; read only, to convert): the same first 12 bytes with version 4, then
// `capacity` slots of 256 bytes at 12 + i * 256; slot i is in use when its word 0 is not 0.
//
// Every rewrite goes through an atomic replacement, so a crash or a full disk leaves the previous
// file whole.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/atomic_file.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

inline constexpr std::string_view kRingMagic = "ZHT1";
inline constexpr std::uint32_t kRingFileVersion = 5;
inline constexpr std::uint32_t kLegacyRingFileVersion = 4;
inline constexpr std::size_t kRingHeaderSize = 16;
inline constexpr std::size_t kRingRecordSize = 256;
inline constexpr std::size_t kRingEntrySize = 8 + kRingRecordSize;
inline constexpr std::size_t kLegacyRingHeaderSize = 12;

struct RingHeaderProbe {
  std::uint32_t version = 0;
  std::uint32_t capacity = 0;
};

struct RingHeader {
  std::uint32_t version = 0;
  std::uint32_t capacity = 0;
  std::uint32_t count = 0;
};

struct RingFileEntry {
  std::uint64_t slot_key = 0;
  HourlyRecord record;

  bool operator==(const RingFileEntry&) const = default;
};

// <dir>/<mac_to_hex(mac)>.ring
std::filesystem::path ring_file_path(const std::filesystem::path& dir, const MacAddress& mac);

// Why a ring file gave no ring, told where the fault is found: `malformed` when its bytes are no
// ring file (a wrong magic, a file that ends inside its header), `unreadable` when the system
// failed to read them (the read's own error: a cause that may pass, the bytes may be whole).
struct RingReadError {
  enum class Kind { malformed, unreadable };
  Error error;
  Kind kind = Kind::unreadable;
};

template <typename T>
using RingRead = std::expected<T, RingReadError>;

// Magic, version and capacity from offset 0 of an open file. Errors: "invalid ring file magic" or
// "failed to fill whole buffer" when the file ends first (malformed), or the read's own error.
RingRead<RingHeaderProbe> probe_ring_header(int fd);

// The same plus the count.
RingRead<RingHeader> read_ring_header(int fd);

// The 16 header bytes: magic, version 5, capacity and count as given.
std::string encode_ring_header(std::uint32_t capacity, std::uint32_t count);

// What a version-5 file holds: its whole entries, and what a cut (a crash or a full disk during
// an older, non-atomic write, a damaged copy) took away.
struct RingFileContents {
  std::vector<RingFileEntry> entries;  // the whole entries, in file order
  std::uint32_t count = 0;             // the entries the header announces
  std::uint64_t partial_bytes = 0;     // bytes of an entry cut short after the last whole one

  bool cut_short() const { return entries.size() < count; }
};

// The entries of a version-5 file in file order. The version is not checked (callers choose the
// reader with probe_ring_header). A body that ends before `count` entries keeps the whole
// entries before the cut; memory follows the bytes actually present, never the header's count.
// Errors: those of read_ring_header, or the read's own error (unreadable).
RingRead<RingFileContents> read_ring_file(int fd);

// The whole version-5 file for these slots (capacity 0 written as 3600).
std::string encode_ring_file(std::uint32_t capacity,
                             const std::map<std::uint64_t, HourlyRecord>& slots);

// Rewrites the device's ring file from the ring, creating the directory when missing (with
// DirectorySync::by_caller, the caller's sync_directory(dir) completes the write).
Result<void> write_ring_file(const std::filesystem::path& dir, const MacAddress& mac,
                             const LongTermRing& ring, DirectorySync sync = DirectorySync::now);

// The hour-close update of one slot: reads the device's ring file, puts `record` under
// `slot_key` and rewrites it with the header capacity it read.
//   - missing or shorter than 16 bytes, or a version other than 4 and 5: a fresh file with
//     `new_capacity` holding only this record;
//   - version 4: converted, its in-use slots kept beside the new record (a version-4 file is
//     history that no other copy may hold, so it is never thrown away);
//   - entries past a cut-short body are dropped without an error (start-up warns about them);
//   - wrong magic or a read error (version 4 too): fails, the file is left as it is.
// Returns how many entries the file holds now. With DirectorySync::by_caller the rename is not
// yet flushed when this returns: the caller's sync_directory(dir) completes the write.
Result<std::size_t> persist_ring_slot(const std::filesystem::path& dir, const MacAddress& mac,
                                      std::uint32_t new_capacity, std::uint64_t slot_key,
                                      const HourlyRecord& record,
                                      DirectorySync sync = DirectorySync::now);

// A version-4 file as a ring (capacity 0 read as 3600, dirty set). A slot cut short by the end of
// the file is left out, and reading stops at the end of the file whatever the header's capacity
// says. Error: the read's own (unreadable): a ring with the slots that could not be read left
// out would be written over the file they are in.
RingRead<LongTermRing> read_ring_file_v4(int fd, std::uint32_t capacity);

}  // namespace mp
